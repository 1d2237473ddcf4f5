// LogSwitch: switches the mirror of console lines into the log file on or
// off at start-up. setLog names the console prefix and configures the log
// writer from /tmp/<name>/<name>.ini when that folder and file are private
// to the service's user. Owns isLogEnable (atomic). Start-up and tests only:
// call it before other threads print.
#pragma once

#include <string>

// Names the line prefix and switches the log file on from
// /tmp/<logName>/<logName>.ini. True when the log file is configured; once
// true, later calls change nothing.
bool setLog(const char* logName, const char* prefix);
// Switches the log file off.
void noLog();
// "/tmp/" + name + "/" + name + ".ini", with its three report lines.
std::string getAvailablePath(const char* logName);

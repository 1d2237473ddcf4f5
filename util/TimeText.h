// TimeText: the current local time as texts. Reads the service clock
// (util/Clock.h); no state; any thread.
#pragma once

#include <string>

// Local time as "[%d-%02d-%02d %02d:%02d:%02d]", or "Unknow time".
std::string getTime();
// Local time put into a format taking year, month, day, hour, minute, second
// (at most 63 characters).
std::string getTime(const std::string& format);
// getTimeValue() as lower-case hex digits.
std::string getTimeValueStr();
// "Mon dd yyyy", the day right-aligned in two characters.
std::string getDate();

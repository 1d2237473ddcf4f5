// Process: shell commands and the process list. Kept for maintenance tools
// and tests: no request path and no start-up step reaches them, and nothing
// a page sends can become part of a command. hideWaitCommand runs its text
// through the shell (/bin/sh -c) as given; isProcessRunning reads /proc and
// never starts a shell. No state; any thread.
#pragma once

// Runs command through the shell ("exec: " line first, "hideWaitCommand
// finish" after) and returns its wait status; with background != 0 the
// shell starts it in the background and returns at once. 1 for null.
int hideWaitCommand(const char* command, bool ignored, int background);
void hideNOWaitCommand(const char* command);
// True when a process's name or command line contains name.
bool isProcessRunning(const char* name);

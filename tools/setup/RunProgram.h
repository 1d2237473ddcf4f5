// RunProgram: runs the helper programs of the installer (certutil,
// systemctl, update-ca-certificates) without a shell: the program and every
// argument are passed as an argument vector, so no text of the user's (a
// path, a name) is ever parsed by a shell. Keeps no state; single-threaded
// callers only (the installer and the doctor run on one thread).
#pragma once

#include <string>
#include <vector>

struct ProgramResult {
    bool started = false;   // false: not found or not executable
    bool timedOut = false;  // stopped after the time limit
    int status = -1;        // exit status when it ended normally, else -1
    std::string output;     // standard output and standard error, interleaved

    bool succeeded() const { return started && !timedOut && status == 0; }
};

// Runs arguments[0] (looked up in PATH when it has no "/") with the given
// arguments, standard input from /dev/null, and waits at most timeoutSeconds.
ProgramResult runProgram(const std::vector<std::string>& arguments, int timeoutSeconds = 120);

// True when name is an executable file in PATH (or, with a "/", at that path).
bool programInPath(const std::string& name);

// One line of text for a report: the output's last non-empty line, or the
// exit status when there is no output.
std::string programFailure(const ProgramResult& result);

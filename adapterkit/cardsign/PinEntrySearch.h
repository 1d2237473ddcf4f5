// PinEntrySearch: which dialog program the card signing adapter runs for an
// environment, given as its PINENTRY_PROGRAM and PATH values. The adapter
// asks for its own environment, quillmark-setup's dialog check for the
// service's, so both name the same program. Header only; no state; any
// thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

// A regular file this process may run.
inline bool isRunnableFile(const std::string& path) {
    struct stat status;
    return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// chosen (PINENTRY_PROGRAM) when it is set, else the first "pinentry" in an
// absolute folder of path (PATH). Empty when there is none, and when chosen
// names no runnable file: falling back to another program than the one the
// user chose would be a surprise.
inline std::string pinEntryProgramFor(const std::string& chosen, const std::string& path) {
    if (!chosen.empty()) return isRunnableFile(chosen) ? chosen : std::string();
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string folder = path.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/' && isRunnableFile(folder + "/pinentry")) {
            return folder + "/pinentry";
        }
        start = end + 1;
    }
    return std::string();
}

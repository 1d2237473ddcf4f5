// Process: shell commands and the process list (contracts in util/Process.h).
#include "util/Process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>

#include "util/Console.h"
#include "util/FileIO.h"
#include "util/Memory.h"
#include "util/Text.h"

int hideWaitCommand(const char* command, bool ignored, int background) {
    (void)ignored;
    if (command == nullptr) return 1;
    printfColorLine("exec: ", command);
    std::size_t length = std::strlen(command);
    auto copy = Quillmark::to_c_unique(static_cast<char*>(newMemSize(length + 4)));
    if (!copy) {
        reportToolMemoryFail(__LINE__);
        return 1;
    }
    std::memcpy(copy.get(), command, length);
    if (background != 0) std::memcpy(copy.get() + length, " & ", 3);
    // Running the command through the shell is this function's job. Flush
    // first so that the command's own output follows our lines.
    std::fflush(stdout);
    int status = std::system(copy.get());
    printfColorLine("hideWaitCommand finish", "");
    return status;
}

void hideNOWaitCommand(const char* command) {
    (void)hideWaitCommand(command, false, 0);
}

namespace {

// Whole content of a small /proc file with NUL bytes shown as blanks.
std::string readProcText(const std::string& path) {
    std::string text;
    readWholeFile(path.c_str(), text);
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

}  // namespace

bool isProcessRunning(const char* name) {
    if (name == nullptr) {
        reportToolNullParameter("processName", __LINE__);
        return false;
    }
    // The process list comes from /proc; the name never reaches a shell.
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (!found) {
        struct dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + entry->d_name;
        found = readProcText(base + "/comm").find(name) != std::string::npos ||
                readProcText(base + "/cmdline").find(name) != std::string::npos;
    }
    closedir(proc);
    return found;
}

// LogSwitch: the log configuration at start-up (contracts in util/LogSwitch.h).
#include "util/LogSwitch.h"

#include <sys/stat.h>
#include <atomic>

#include "platform/Platform.h"
#include "util/Console.h"
#include "util/Folders.h"
#include "util/QVLog.h"

namespace {

// True once the log file is configured. setLog runs again after start-up
// (QuillmarkSession_Init names the log too) and tests call it from their own
// threads; the flag is atomic so that each call reads a settled value.
std::atomic<bool> isLogEnable{false};

// Any local user can create /tmp/<name> before the service does, so the INI
// file there is trusted only when its folder and the file itself belong to
// this user (or root), are no symbolic links and are not writable by group or
// others. Returns 0 when it may be read, 101 (the code of a file that cannot
// be opened) otherwise; a refused folder or file is reported once.
int checkLogConfigPlace(const std::string& folder, const std::string& path) {
    // The folder start-up refused for adapter copies is refused for the log
    // too, before anything in it is read: whoever controls it would decide
    // where the log goes and what it keeps.
    std::string refusal;
    if (isRefusedSharedFolder(folder, &refusal)) {
        printfColorErrorLine("Log configuration ignored: ", refusal.c_str());
        return 101;
    }
    struct stat status;
    if (lstat(folder.c_str(), &status) != 0 || lstat(path.c_str(), &status) != 0) {
        return 101;
    }
    const char* reason = nullptr;
    const std::string* refused = &folder;
    if (isPrivatePath(folder.c_str(), true, &reason)) {
        refused = &path;
        if (isPrivatePath(path.c_str(), true, &reason)) return 0;
    }
    std::string why = *refused + " " + (reason ? reason : "is not private");
    printfColorWarningLine("Log configuration ignored: ", why.c_str());
    return 101;
}

}  // namespace

std::string getAvailablePath(const char* logName) {
    if (logName == nullptr) {
        reportToolNullParameter("inputLogName", __LINE__);
        return std::string();
    }
    std::string name(logName);
    std::string path = "/tmp/" + name + "/" + name + ".ini";
    std::string target = name + ".ini";
    printfColorLine("inputLogName: ", logName);
    printfColorLine("Log search path: ", path.c_str());
    printfColorLine("Log search target: ", target.c_str());
    return path;
}

bool setLog(const char* logName, const char* prefix) {
    if (isLogEnable.load()) return true;
    if (logName == nullptr) {
        reportToolNullParameter("inputLogName", __LINE__);
        return isLogEnable.load();
    }
    if (prefix == nullptr) {
        reportToolNullParameter("inputPrefixName", __LINE__);
        return isLogEnable.load();
    }
    setConsolePrefix(prefix);
    std::string path = getAvailablePath(logName);
    std::string folder = std::string("/tmp/") + logName;
    int code = checkLogConfigPlace(folder, path);
    if (code == 0) code = qvlog_init(logName, path.c_str());
    qvlog(5, 0, "%s %d %s Compile Time : %s %s", "Tool", __LINE__, "setLog", __DATE__, __TIME__);
    if (code != 0) printfColorLine("Init log error code: ", code);
    isLogEnable.store(code == 0);
    showNormalState("Log state: ", isLogEnable.load(), "Enable", "Disable");
    return isLogEnable.load();
}

void noLog() {
    printfColorLine("Log state: ", "Disable");
    isLogEnable.store(false);
    qvlog_initialize(nullptr, 0);
}

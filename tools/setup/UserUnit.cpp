// UserUnit: the unit text and systemctl --user. See UserUnit.h.
#include "tools/setup/UserUnit.h"

#include <cstdlib>

#include "tools/setup/Files.h"
#include "tools/setup/RunProgram.h"

namespace {

// What systemctl --user is-system-running prints when a manager answers
// ("offline" or nothing when none does).
bool managerState(const std::string& state) {
    for (const char* known :
         {"initializing", "starting", "running", "degraded", "maintenance", "stopping"}) {
        if (state == known) return true;
    }
    return false;
}

std::string firstWord(const std::string& text) {
    std::size_t start = text.find_first_not_of(" \r\n\t");
    if (start == std::string::npos) return "";
    std::size_t end = text.find_first_of(" \r\n\t", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The executable as the quoted first word of ExecStart: "\" and "\""
// escaped, "%" doubled (specifiers are resolved there), so that the path is
// taken literally whatever it holds. systemd expands no variables in the
// executable's path, so "$" stays as it is.
std::string unitQuoted(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string unitUnquoted(const std::string& word) {
    if (word.size() < 2 || word.front() != '"' || word.back() != '"') return word;
    std::string path;
    for (std::size_t i = 1; i + 1 < word.size(); ++i) {
        char c = word[i];
        if (c == '\\' && i + 2 < word.size()) {
            path += word[++i];
        } else if (c == '%' && i + 2 < word.size() && word[i + 1] == '%') {
            path += c;
            ++i;
        } else {
            path += c;
        }
    }
    return path;
}

}  // namespace

std::string unitPath(const std::string& home) {
    return configHome(home) + "/systemd/user/" + kUnitName;
}

std::string unitWantsLink(const std::string& home) {
    return configHome(home) + "/systemd/user/default.target.wants/" + kUnitName;
}

std::string unitText(const std::string& executable) {
    // Each hardening option below was tried with the service under a user
    // manager. Options that need a mount namespace or capabilities
    // (ProtectSystem, ProtectHome, PrivateTmp, PrivateDevices, the
    // Protect*Kernel* family, CapabilityBoundingSet) are left out: a user
    // manager can give them only through an unprivileged user namespace, and
    // PrivateTmp or ProtectHome would hide the copy folder, the INI file and a
    // log file in the home folder. MemoryDenyWriteExecute is left out because
    // adapters are native code the service does not control.
    return std::string() +
           "# Written by quillmark-setup install; quillmark-setup uninstall removes it.\n"
           "[Unit]\n"
           "Description=VALTHERONQuillmark: signing adapters for web pages, over HTTPS on "
           "loopback\n"
           "\n"
           "[Service]\n"
           "ExecStart=" +
           unitQuoted(executable) +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=2s\n"
           "# SIGTERM runs the service's own shutdown: every adapter is released.\n"
           "TimeoutStopSec=30s\n"
           "UMask=0077\n"
           "NoNewPrivileges=yes\n"
           "LockPersonality=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "RestrictNamespaces=yes\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallErrorNumber=EPERM\n"
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

std::string unitExecutable(const std::string& unitFile) {
    std::string text;
    if (!readWholeFile(unitFile, &text)) return "";
    const std::string key = "ExecStart=";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, key.size(), key) == 0) {
            return unitUnquoted(text.substr(start + key.size(), end - start - key.size()));
        }
        start = end + 1;
    }
    return "";
}

bool userManagerRunning() {
    ProgramResult result = runProgram({"systemctl", "--user", "is-system-running"}, 30);
    return result.started && !result.timedOut && managerState(firstWord(result.output));
}

bool systemctlUser(const std::vector<std::string>& arguments, std::string* error) {
    std::vector<std::string> command = {"systemctl", "--user"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProgramResult result = runProgram(command, 120);
    if (!result.succeeded()) {
        *error = "systemctl --user " + arguments.at(0) + " failed: " + programFailure(result);
        return false;
    }
    return true;
}

std::string unitActiveState() {
    return firstWord(runProgram({"systemctl", "--user", "is-active", kUnitName}, 30).output);
}

std::string unitEnabledState() {
    return firstWord(runProgram({"systemctl", "--user", "is-enabled", kUnitName}, 30).output);
}

// UserUnit: the systemd user unit that starts the service at login and
// brings it back after a crash, and the calls to the user's service manager
// (systemctl --user). Keeps no state; single-threaded callers.
#pragma once

#include <string>
#include <vector>

constexpr const char* kUnitName = "quillmark.service";

// $XDG_CONFIG_HOME/systemd/user/quillmark.service ($HOME/.config/... by default).
std::string unitPath(const std::string& home);
// The link systemctl enable makes for WantedBy=default.target.
std::string unitWantsLink(const std::string& home);

// The unit text for the service executable at executable (an absolute path
// without control characters; checked by the caller).
std::string unitText(const std::string& executable);

// The executable an installed unit starts ("" when the file is missing or
// names none), read back from its ExecStart line.
std::string unitExecutable(const std::string& unitFile);

// True when a systemd user manager answers for this user.
bool userManagerRunning();

// systemctl --user with the arguments ({"enable", "--now", kUnitName});
// false with its last line in error.
bool systemctlUser(const std::vector<std::string>& arguments, std::string* error);

// "active", "inactive", "failed", ... as systemctl --user is-active says.
std::string unitActiveState();
// "enabled", "disabled", ... as systemctl --user is-enabled says.
std::string unitEnabledState();

// DialogCheck: can the card signing adapter show its dialogs from the
// service? The adapter runs pinentry (PINENTRY_PROGRAM, else "pinentry" on
// PATH) with the service's environment, which is the user manager's. This
// finds that program in that environment, resolves links (Debian's
// /etc/alternatives/pinentry) to name its flavour, and says whether the
// flavour can open a window there: the terminal ones never can, the GTK, Qt
// and similar ones need DISPLAY or WAYLAND_DISPLAY, pinentry-gnome3 needs
// the session bus. Keeps no state; single-threaded callers.
#pragma once

#include <map>
#include <string>

enum class DialogVerdict { Ok, Fail, Skip };

struct DialogFinding {
    DialogVerdict verdict = DialogVerdict::Skip;
    std::string subject;  // the program, resolved
    std::string detail;
    std::string fix;
};

// The user manager's environment (systemctl --user show-environment), or
// this process's own when managerRunning is false; whence says which.
std::map<std::string, std::string> serviceEnvironment(bool managerRunning, std::string* whence);

// The verdict for environment (described by whence in the detail).
DialogFinding checkDialogs(const std::map<std::string, std::string>& environment,
                           const std::string& whence);

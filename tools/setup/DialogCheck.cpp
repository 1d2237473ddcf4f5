// DialogCheck: pinentry in the service's environment. See DialogCheck.h.
#include "tools/setup/DialogCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "adapterkit/cardsign/PinEntrySearch.h"
#include "tools/setup/Files.h"
#include "tools/setup/RunProgram.h"

// The process's own variables as "NAME=value" strings, ended by a null pointer; serviceEnvironment
// falls back on them.
extern char** environ;

namespace {

// Advice for a pinentry that could show a window but lacks the display or the bus.
constexpr const char* kImportFix =
    "give the user manager the desktop's environment: systemctl --user import-environment DISPLAY "
    "WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS, then systemctl --user restart "
    "quillmark.service "
    "(desktops do this at login; see the README)";
// Advice for when no pinentry is found, or the one found needs a terminal; importing variables
// would not help there.
constexpr const char* kChooseFix =
    "choose a graphical pinentry: sudo apt install pinentry-gtk2 (or pinentry-gnome3, "
    "pinentry-qt), then "
    "sudo update-alternatives --config pinentry";

// Missing and empty variables both give "", so the callers treat DISPLAY set to nothing like no
// DISPLAY.
std::string value(const std::map<std::string, std::string>& environment, const char* name) {
    auto found = environment.find(name);
    return found == environment.end() ? "" : found->second;
}

// The adapter's choice, in environment.
std::string pinentryProgram(const std::map<std::string, std::string>& environment,
                            std::string* why) {
    // Both values come from the given environment and not from this process, whose PATH may differ
    // from the service's.
    const std::string chosen = value(environment, "PINENTRY_PROGRAM");
    const std::string program = pinEntryProgramFor(chosen, value(environment, "PATH"));
    if (!program.empty()) return program;
    *why = !chosen.empty() ? "PINENTRY_PROGRAM names " + chosen +
                                 ", which is no executable: the card adapter shows no dialog"
                           : "no pinentry on the service's PATH: the card adapter cannot ask for "
                             "approval or the PIN";
    return "";
}

// "gtk-2", "gnome3", "curses", ... from /usr/bin/pinentry-gtk-2.
std::string flavourOf(const std::string& resolved) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken as the
    // name.
    const std::string name = resolved.substr(resolved.rfind('/') + 1);
    const std::string prefix = "pinentry-";
    // A plain "pinentry" lacks the dash, so it is returned whole and checkDialogs reports it as an
    // unknown flavour.
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
}

}  // namespace

// Prefers what the user manager would hand to the service, since the shell running the doctor may
// have a display that the service lacks. whence is set to the source that was used, for the
// messages of checkDialogs.
std::map<std::string, std::string> serviceEnvironment(bool managerRunning, std::string* whence) {
    std::map<std::string, std::string> environment;
    auto add = [&](const std::string& line) {
        std::size_t equals = line.find('=');
        // Splits at the first equals sign, so later ones stay in the value:
        // "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus" keeps
        // "unix:path=/run/user/1000/bus". Lines without a name or without an equals sign are
        // dropped, and a repeated name keeps its last value.
        if (equals != std::string::npos && equals > 0)
            environment[line.substr(0, equals)] = line.substr(equals + 1);
    };
    if (managerRunning) {
        ProgramResult shown = runProgram({"systemctl", "--user", "show-environment"}, 30);
        if (shown.succeeded()) {
            *whence = "the user manager's environment";
            std::size_t start = 0;
            while (start < shown.output.size()) {
                std::size_t end = shown.output.find('\n', start);
                // The last line may lack its newline; it then ends with the output. start moves
                // past the end either way, which finishes the loop.
                if (end == std::string::npos) end = shown.output.size();
                add(shown.output.substr(start, end - start));
                start = end + 1;
            }
            // Returned even if it holds few variables: once the manager has answered, the shell's
            // values are not mixed in, because they would hide what the service lacks.
            return environment;
        }
    }
    *whence = "this shell's environment (no user manager answers)";
    for (char** entry = environ; *entry != nullptr; ++entry) add(*entry);
    return environment;
}

// Follows the program to its real file, takes the flavour from that name, and compares what the
// flavour needs with what the environment offers. For gtk-2, DISPLAY set to ":0" gives Ok, while a
// session bus alone gives Skip; for gnome3 the bus alone is enough.
DialogFinding checkDialogs(const std::map<std::string, std::string>& environment,
                           const std::string& whence) {
    DialogFinding finding;
    std::string why;
    const std::string program = pinentryProgram(environment, &why);
    // Without a program there is no flavour to judge, so this failure ends the check.
    if (program.empty()) {
        finding.verdict = DialogVerdict::Fail;
        finding.subject = "pinentry";
        finding.detail = why + " (" + whence + ")";
        finding.fix = kChooseFix;
        return finding;
    }
    char resolved[PATH_MAX];
    // The program found is often a chain of links, as with update-alternatives, where
    // /usr/bin/pinentry leads to a file such as /usr/bin/pinentry-gtk-2. Only the final name shows
    // the flavour. If it cannot be resolved, the name as found is used.
    const std::string target = realpath(program.c_str(), resolved) != nullptr ? resolved : program;
    const std::string flavour = flavourOf(target);
    finding.subject = program == target ? program : program + " -> " + target;

    // Either variable will do, X11 or Wayland.
    const bool display =
        !value(environment, "DISPLAY").empty() || !value(environment, "WAYLAND_DISPLAY").empty();
    const std::string runtime = value(environment, "XDG_RUNTIME_DIR");
    // The bus counts as reachable by its address or, without one, by the socket named bus in the
    // runtime directory. access only tests that this entry exists and does not connect to it.
    const bool bus = !value(environment, "DBUS_SESSION_BUS_ADDRESS").empty() ||
                     (!runtime.empty() && access((runtime + "/bus").c_str(), F_OK) == 0);
    // Used for the message only. A display is named first, so with both present the text mentions
    // just the display.
    const std::string session = display ? "a display"
                                : bus   ? "the session bus only"
                                        : "no display and no session bus";
    const std::string seen = " (" + whence + " has " + session + ")";

    if (flavour == "curses" || flavour == "tty") {
        // Wrong only where a desktop could show a window; on a machine without one nothing can.
        finding.verdict = display || bus ? DialogVerdict::Fail : DialogVerdict::Skip;
        finding.detail = "pinentry-" + flavour +
                         " needs a terminal, which a background service has not: no dialog" + seen;
        // Choosing another program is the remedy here, unlike the graphical flavours below, which
        // need variables.
        finding.fix = kChooseFix;
    } else if (flavour == "gnome3") {
        // Judged by the bus alone; a display without a bus is still a Skip. That makes it a hint
        // and not a failure of the install.
        finding.verdict = bus ? DialogVerdict::Ok : DialogVerdict::Skip;
        finding.detail =
            bus ? "pinentry-gnome3 reaches the session bus: dialogs appear on the desktop" + seen
                : "pinentry-gnome3 needs the session bus, which the service cannot reach: no "
                  "dialog" +
                      seen;
        finding.fix = kImportFix;
    } else if (flavour == "gtk-2" || flavour == "gtk2" || flavour == "qt" || flavour == "qt5" ||
               flavour == "gtk" || flavour == "fltk" || flavour == "x11" || flavour == "gnome") {
        // The mirror image of gnome3: these flavours are judged by the display, and a bus without
        // one does not help.
        finding.verdict = display ? DialogVerdict::Ok : DialogVerdict::Skip;
        finding.detail = display ? "pinentry-" + flavour +
                                       " is graphical and a display is set: dialogs appear" + seen
                                 : "pinentry-" + flavour +
                                       " is graphical but no display is set: no dialog until "
                                       "the desktop's environment is imported" +
                                       seen;
        finding.fix = kImportFix;
    } else {
        // No advice is set for an unknown flavour, so the step below appends nothing to its
        // detail.
        finding.verdict = DialogVerdict::Skip;
        finding.detail = "unknown pinentry flavour \"" + flavour +
                         "\": cannot tell whether it shows a window" + seen;
    }
    // A skip carries its advice in the detail: the report prints fixes only for failures.
    if (finding.verdict == DialogVerdict::Skip && !finding.fix.empty())
        finding.detail += "; to show dialogs, " + finding.fix;
    return finding;
}

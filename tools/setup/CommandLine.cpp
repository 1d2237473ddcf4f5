// quillmark-setup: installs the service for the user running it, keeps its
// certificate fresh, removes it again, and checks an install.
//
//   quillmark-setup install   [--prefix DIR] [--system]
//   quillmark-setup uninstall [--prefix DIR]
//   quillmark-setup renew     [--prefix DIR]
//   quillmark-setup ensure    [--prefix DIR]
//   quillmark-setup doctor    [--prefix DIR] [--json]
//   quillmark-setup sites     list | allow ORIGIN | block ORIGIN | revoke ORIGIN
//
// Exit status: 0 done (doctor: nothing to fix), 1 a step failed (doctor:
// something needs fixing), 2 the command line was not understood.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/setup/Doctor.h"
#include "tools/setup/Ensure.h"
#include "tools/setup/Install.h"
#include "tools/setup/SetupContext.h"
#include "tools/setup/SiteCommands.h"

namespace {

// Kept apart from 1, so that a caller can tell a mistyped command from a step that failed.
constexpr int kUsageStatus = 2;

const char kUsage[] =
    "usage: quillmark-setup install   [--prefix DIR] [--system]\n"
    "       quillmark-setup uninstall [--prefix DIR]\n"
    "       quillmark-setup renew     [--prefix DIR]\n"
    "       quillmark-setup ensure    [--prefix DIR]\n"
    "       quillmark-setup doctor    [--prefix DIR] [--json]\n"
    "       quillmark-setup sites     list | allow ORIGIN | block ORIGIN | revoke ORIGIN\n"
    "\n"
    "Without --prefix, an installed copy works on the folder it was installed to, the package's\n"
    "copy on the package's layout (your part in ~/.local/share/quillmark), any other on\n"
    "~/.local/lib/quillmark.\n"
    "\n"
    "install    lays out the service in DIR, makes a local CA\n"
    "           that can only vouch for localhost, 127.0.0.1 and ::1, trusts it in your\n"
    "           browsers' certificate databases and starts the service at every login;\n"
    "           --system (as root) also trusts it system-wide and in Firefox's policy\n"
    "uninstall  removes all of that again, and nothing else\n"
    "renew      replaces the CA and the listener certificate\n"
    "ensure     makes your part of the install (CA, certificate, trust) unless it is in place;\n"
    "           the service's unit runs it before every start\n"
    "doctor     checks the install, one line per check with what to do about a failure\n"
    "sites      the web sites that may use your card without asking: list them, allow one\n"
    "           (ORIGIN as https://shop.example), block one (refused without asking) or\n"
    "           revoke one (allowed or blocked: asked again)\n";

// What parse understood. An empty prefix means that none was given, since parse refuses an
// explicitly empty one; resolveContext then has to choose the folder.
struct CommandLine {
    std::string command;
    std::string action;  // sites: list, allow, block, revoke
    std::string origin;  // sites allow/block/revoke
    std::string prefix;
    bool system = false;
    bool json = false;
};

// Fills out and returns whether the whole command line was understood. After false, out may be
// partly filled and must not be used. Options may come in any order, and a repeated --prefix
// overrides the earlier one.
bool parse(int argc, char** argv, CommandLine* out) {
    if (argc < 2) return false;
    out->command = argv[1];
    // sites has a syntax of its own without options, so it is settled completely here and never
    // reaches the option loop.
    if (out->command == "sites") {
        out->action = argc > 2 ? argv[2] : "";
        // The count includes the program name: "quillmark-setup sites list" makes 3, and "sites
        // allow ORIGIN" makes 4. The origin is passed on as typed; its form is not examined here.
        if (out->action == "list") return argc == 3;
        if (out->action == "allow" || out->action == "block" || out->action == "revoke") {
            if (argc != 4) return false;
            out->origin = argv[3];
            return true;
        }
        return false;
    }
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        // A trailing --prefix without a folder fails this test and the next ones, and so ends in
        // the refusal below.
        if (argument == "--prefix" && i + 1 < argc) {
            out->prefix = argv[++i];
        } else if (argument.compare(0, 9, "--prefix=") == 0) {
            out->prefix = argument.substr(9);
        } else if (argument == "--system" && out->command == "install") {
            out->system = true;
        } else if (argument == "--json" && out->command == "doctor") {
            out->json = true;
        } else {
            return false;
        }
        // Refuses an empty folder in both spellings, "--prefix=" as well as --prefix followed by
        // an empty argument. Otherwise it would look like no prefix at all, and the command would
        // work on the default folder.
        if (out->prefix.empty() && argument.compare(0, 8, "--prefix") == 0) return false;
    }
    // The command name is checked last, after its options. A new command has to be added here and
    // also needs its own branch in main.
    return out->command == "install" || out->command == "uninstall" || out->command == "renew" ||
           out->command == "doctor" || out->command == "ensure";
}

}  // namespace

// Dispatches in a deliberate order: commands that need no folder first, then resolveContext, then
// steps that a package's copy and a prefix install share, and last the commands that differ
// between the two.
int main(int argc, char** argv) {
    // Line buffering makes each finished line appear at once, even into a pipe, and in order with
    // what helper programs write themselves.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A listener or a helper program that closes early must end a write with
    // an error, not end this program.
    std::signal(SIGPIPE, SIG_IGN);
    // Help that was asked for goes to standard output with status 0; the same text after a mistake
    // goes to standard error with status 2.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    CommandLine line;
    if (!parse(argc, argv, &line)) {
        std::fputs(kUsage, stderr);
        return kUsageStatus;
    }
    // Handled before resolveContext because sites takes no --prefix, so no install folder has to
    // be found for it.
    if (line.command == "sites") return sitesCommand(line.action, line.origin);
    SetupContext context;
    std::string error;
    // A folder that cannot be resolved counts as a usage error, so nothing has been changed when
    // status 2 is returned.
    if (!resolveContext(line.prefix, &context, &error)) {
        std::fprintf(stderr, "quillmark-setup: %s\n", error.c_str());
        return kUsageStatus;
    }
    // Comes before the packaged branches, so both kinds of install go through the same
    // ensureCommand, which can read the difference from the context.
    if (line.command == "ensure") return ensureCommand(context);
    // Done before either uninstall branch below returns, so the stamp goes for a packaged copy as
    // well as for a prefix install.
    if (line.command == "uninstall") dropEnsureStamp(context);
    // Has to precede the packaged install: packagedInstallCommand receives no system flag, so the
    // option would be dropped without a word.
    if (context.packaged && line.command == "install" && line.system) {
        std::fputs(
            "quillmark-setup: --system is for an install with --prefix; the package's copy trusts "
            "the local CA in your browsers' databases\n",
            stderr);
        return kUsageStatus;
    }
    if (context.packaged && line.command == "install") return packagedInstallCommand(context);
    if (context.packaged && line.command == "uninstall") return packagedUninstallCommand(context);
    if (line.command == "install") return installCommand(context, line.system);
    if (line.command == "uninstall") return uninstallCommand(context);
    // renew has no packaged variant; the context alone tells it which layout to work on.
    if (line.command == "renew") return renewCommand(context);
    // Only doctor is left at this point. A command accepted by parse but given no branch above
    // would end up here and run the doctor.
    return doctorCommand(context, line.json);
}

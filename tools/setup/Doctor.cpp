// Doctor: the checks and their report. See Doctor.h.
#include "tools/setup/Doctor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "SiteApprovals.h"
#include "host/Listeners.h"
#include "platform/Platform.h"
#include "session/PathTable.h"
#include "tools/setup/AdapterProbe.h"
#include "tools/setup/CertificateCheck.h"
#include "tools/setup/DialogCheck.h"
#include "tools/setup/Files.h"
#include "tools/setup/InstallRecord.h"
#include "tools/setup/ListenerProbe.h"
#include "tools/setup/LocalCa.h"
#include "tools/setup/PortOwner.h"
#include "tools/setup/RunProgram.h"
#include "tools/setup/SystemTrust.h"
#include "tools/setup/TrustStores.h"
#include "tools/setup/UserUnit.h"
#include "util/ServiceIdentity.h"
#include "util/Tool.h"

namespace {

// The service's three ports; each has a listener on 127.0.0.1 and on ::1.

struct Report {
    // Lines stay in the order the checks add them, and both the text and the JSON report print
    // them in that order.
    std::vector<DoctorCheck> checks;

    void ok(const std::string& name, const std::string& subject, const std::string& detail) {
        checks.push_back({name, subject, CheckStatus::Ok, detail, ""});
    }
    // The only one of the three that takes a fix; ok and skip leave it empty, and doctorText then
    // prints no "fix:" part. A single line added here makes doctorCommand return 1.
    void fail(const std::string& name, const std::string& subject, const std::string& detail,
              const std::string& fix) {
        checks.push_back({name, subject, CheckStatus::Fail, detail, fix});
    }
    void skip(const std::string& name, const std::string& subject, const std::string& detail) {
        checks.push_back({name, subject, CheckStatus::Skip, detail, ""});
    }
};

// What the doctor learns on the way and later checks use.
struct Findings {
    // Filled by checkInstallFolder; checkAdapters reads its file list and checkTrust its system
    // flag, so that check has to run before both.
    InstallRecord record;
    bool recorded = false;
    std::string echoPathId;  // an adapter that answers its version
    bool manager = false;    // a systemd user manager runs
    // Set in runDoctor before the first check, because checkListeners needs it for its fixes and
    // runs ahead of checkUnit.
    bool unitInstalled = false;
};

std::string setupCommand(const SetupContext& context) {
    if (context.packaged) return kSetupProgram;
    std::string installed = context.inPrefix(kSetupProgram);
    std::string command = shellQuoted(isFile(installed) ? installed : context.toolPath);
    std::string defaultPrefix = context.home + "/.local/lib/quillmark";
    // The prefix is named only when it differs from the default. With home /home/ann, the prefix
    // /home/ann/.local/lib/quillmark adds nothing, while /opt/q adds --prefix and the quoted
    // /opt/q; without it the pasted command would not say which install it is for.
    if (context.prefix != defaultPrefix) command += " --prefix " + shellQuoted(context.prefix);
    return command;
}

std::string installFix(const SetupContext& context) {
    // The package lays out the programs; each user's part is made by ensure.
    return "run: " + setupCommand(context) + (context.packaged ? " ensure" : " install");
}

// What to do about a path that fails the service's private-path rule.
std::string privatePathFix(const std::string& path, const char* reason) {
    // The reason is matched by its exact text, so these strings have to stay the same as the ones
    // that come with a failed private-path check. A null reason counts as empty and, like a
    // reworded one, ends at the general "check" advice.
    std::string why = reason != nullptr ? reason : "";
    if (why == "is writable by group or others") return "run: chmod go-w " + shellQuoted(path);
    if (why == "is a symbolic link") return "remove the link: rm " + shellQuoted(path);
    if (why == "is owned by another user") {
        return "it belongs to another user: ask them or an administrator to remove " +
               shellQuoted(path);
    }
    return "check " + shellQuoted(path);
}

// systemctl is offered only when a user manager runs and the unit starts this very executable; in
// any other case the user is told to start the program by its path.
std::string startFix(const SetupContext& context, const Findings& found) {
    if (found.manager && found.unitInstalled)
        return "run: systemctl --user start quillmark.service";
    return "start the service: " + shellQuoted(context.executable());
}

// Returns the command without a leading "run:", unlike startFix, because callers put it in the
// middle of a sentence.
std::string restartFix(const SetupContext& context, const Findings& found) {
    if (found.manager && found.unitInstalled) return "systemctl --user restart quillmark.service";
    return "stop the running service (Ctrl-C or kill -TERM) and start " +
           shellQuoted(context.executable()) + " again";
}

void checkInstallFolder(Report& report, const SetupContext& context, Findings& found) {
    const std::string& prefix = context.prefix;
    std::string error;
    // Read before the folder is judged, since later checks use the record whatever the verdict on
    // the folder turns out to be.
    found.recorded = readInstallRecord(context.inPrefix(kRecordFile), &found.record, &error);
    const char* reason = nullptr;
    // The tests go from the most basic to the most specific and stop at the first that fails, so
    // the folder gets exactly one line: it exists, then its owner and mode are right, then it
    // holds a record.
    if (!isFolder(prefix)) {
        report.fail("install folder", prefix, "does not exist", installFix(context));
    } else if (!isPrivatePath(prefix.c_str(), false, &reason)) {
        report.fail("install folder", prefix, reason, privatePathFix(prefix, reason));
    } else if (!found.recorded) {
        // An empty error is reported as having no install record; any other error text is shown as
        // it is.
        report.fail(
            "install folder", prefix,
            error.empty() ? "was not installed by quillmark-setup (no install record)" : error,
            installFix(context));
    } else {
        report.ok("install folder", prefix,
                  "this user's, not writable by others; install record present");
    }

    const std::string executable = context.executable();
    if (!isFile(executable) || access(executable.c_str(), X_OK) != 0) {
        report.fail("executable", executable, "missing or not executable", installFix(context));
    } else if (!isPrivatePath(executable.c_str(), false, &reason)) {
        report.fail("executable", executable, reason, privatePathFix(executable, reason));
    } else {
        report.ok("executable", executable, "present and executable, not writable by others");
    }
}

// Walks the session's path table until it has no further row, and adds one line for each row. It
// also picks the path ID that checkListeners later uses for its echo, so it has to run before that
// check.
void checkAdapters(Report& report, const SetupContext& context, Findings& found) {
    const char* pathId = nullptr;
    const char* libDir = nullptr;
    const char* comName = nullptr;
    for (std::size_t row = 0; QuillmarkSession_pathTableRow(row, &pathId, &libDir, &comName);
         ++row) {
        // Relative to the programs folder, and compared character by character with the entries of
        // the install record, so both must spell it as folder/name.dylib.
        const std::string relative = std::string(libDir) + "/" + comName + ".dylib";
        const std::string path = context.inPrograms(relative);
        const char* reason = nullptr;
        bool listed = false;
        for (const std::string& file : found.record.files) listed = listed || file == relative;
        if (!isFile(path)) {
            // A missing file is a failure only when the record says it was installed. An adapter
            // that the record does not list is optional and gets a skip, which leaves the exit
            // status alone.
            if (listed) {
                report.fail("adapter", relative, "missing", installFix(context));
            } else {
                report.skip("adapter", relative,
                            std::string("not installed (path ID ") + pathId + ")");
            }
            continue;
        }
        // Code loaded into the service: the same rule as the copy folder.
        if (!isPrivatePath(path.c_str(), false, &reason)) {
            report.fail("adapter", relative, reason, privatePathFix(path, reason));
            // Leaves before the probe, so a file that fails the private-path rule is never loaded
            // just to ask for its version.
            continue;
        }
        AdapterProbe probe = probeAdapter(path);
        if (probe.ok) {
            report.ok("adapter", relative, probe.detail);
            // The first adapter that answers wins, in table order. When none does, this stays
            // empty and checkListeners passes the empty ID on.
            if (found.echoPathId.empty()) found.echoPathId = pathId;
        } else {
            report.fail("adapter", relative, probe.detail,
                        "reinstall it (" + setupCommand(context) + " install) or ask its vendor");
        }
    }
}

void checkCertificates(Report& report, const SetupContext& context) {
    PairReport pair =
        checkListenerPair(context.inPrefix(kCaFile), context.inPrefix(kCertificateFile),
                          context.inPrefix(kKeyFile), std::time(nullptr));
    for (const CertificateFinding& finding : pair.findings) {
        // Findings are told apart by their check name, so these texts must match the ones
        // checkListenerPair uses. A "key match" finding is shown against the key file; a name not
        // listed here falls to the certificate file.
        const std::string subject = finding.check == "CA name constraints" ? kCaFile
                                    : finding.check == "key match"         ? kKeyFile
                                                                           : kCertificateFile;
        if (finding.ok) {
            report.ok(finding.check, subject, finding.detail);
        } else if (finding.check == "certificate dates" && isFile(context.inPrefix(kCaFile))) {
            // A date problem is mended with renew only while the CA file is there; without that
            // file the fix is the full install below.
            report.fail(finding.check, subject, finding.detail,
                        "run: " + setupCommand(context) + " renew");
        } else {
            report.fail(finding.check, subject, finding.detail, installFix(context));
        }
    }
}

void checkTrust(Report& report, const SetupContext& context, const Findings& found) {
    std::string caPem;
    std::string caName;
    if (readWholeFile(context.inPrefix(kCaFile), &caPem)) caName = certificateCommonName(caPem);
    // A file that cannot be read and one that yields no common name both end here. The name is
    // what each database is searched for, so nothing further down could be checked without it, the
    // system store included.
    if (caName.empty()) {
        report.fail("trust", "NSS databases",
                    "the local CA " + context.inPrefix(kCaFile) + " is missing",
                    installFix(context));
        return;
    }
    std::vector<NssDatabase> databases = findNssDatabases(context.home);
    if (databases.empty()) {
        // No return after this: the loop below simply has nothing to do, and the system store is
        // still checked for an install that used it.
        report.fail("trust", "NSS databases",
                    "the user has no NSS database: no browser trusts the local CA",
                    installFix(context));
    }
    for (const NssDatabase& db : databases) {
        std::string detail;
        const std::string subject = db.path + " (" + db.owner + ")";
        switch (caTrustIn(db, caName, caPem, &detail)) {
            case CaTrust::Trusted:
                report.ok("trust", subject, detail);
                break;
            case CaTrust::Unreadable:
                // The advice depends on whether certutil can be found: with it on the PATH a
                // password is the likely obstacle, without it the tool has to be installed first.
                report.fail("trust", subject, detail,
                            programInPath("certutil")
                                ? "check that no password protects this database"
                                : "install certutil: apt-get install libnss3-tools");
                break;
            // Takes every remaining CaTrust value, so a value added to the enum later would get
            // the install advice unless it is given a case of its own.
            default:
                report.fail("trust", subject, detail,
                            installFix(context) + " (it trusts the CA in every database)");
        }
        // Looks in each database, whatever the verdict above, for nicknames that start with the
        // local CA prefix but are not the current name. Each one gets its own line, because
        // certutil -D deletes by a single nickname.
        for (const std::string& stale : otherNicknames(db, kLocalCaNamePrefix, caName)) {
            report.fail("stale CA", subject,
                        "\"" + stale + "\" of an earlier install is still trusted here",
                        "remove it: certutil -D -d " + shellQuoted(db.spec()) + " -n " +
                            shellQuoted(stale));
        }
    }
    // An install without --system has no lines for the system store or the Firefox policy, so
    // their absence there is not counted as a failure.
    if (!found.recorded || !found.record.system) return;
    std::string detail;
    const std::string systemFix = "run as root: " + setupCommand(context) + " install --system";
    // The path depends on the user, and the same one goes to both checks below: the policy has to
    // point at the very anchor that the system store holds.
    const std::string anchor = systemAnchorPath(context.user);
    if (systemAnchorTrusted(anchor, caPem, &detail)) {
        report.ok("trust", "system store", detail);
    } else {
        report.fail("trust", "system store", detail, systemFix);
    }
    if (firefoxPolicyHas(kFirefoxPolicyFile, anchor)) {
        report.ok("trust", "Firefox policy",
                  std::string(kFirefoxPolicyFile) + " installs the local CA");
    } else {
        report.fail("trust", "Firefox policy",
                    std::string(kFirefoxPolicyFile) + " does not install the local CA", systemFix);
    }
}

// Probes first and asks who holds the port only when the probe fails, so that the fix fits the
// cause: nobody listening, another user's process, another program, or the service itself
// answering badly. Three ports and two families give six lines.
void checkListeners(Report& report, const SetupContext& context, const Findings& found) {
    const std::string caPath = context.inPrefix(kCaFile);
    // Asked once, since the answer is the same for all ports. Without an IPv6 loopback each ::1
    // line becomes a skip rather than a failure.
    const bool ipv6 = hasIpv6Loopback();
    for (uint16_t port : kListenPorts) {
        for (int family : {AF_INET, AF_INET6}) {
            // The IPv6 address stands in brackets so that its colons cannot be confused with the
            // one before the port.
            const std::string subject =
                (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
            if (family == AF_INET6 && !ipv6) {
                report.skip("listener", subject,
                            "this machine has no IPv6 loopback; the service does without");
                continue;
            }
            ListenerResult result = probeListener(family, port, caPath, found.echoPathId);
            if (result.state == ListenerState::Answered) {
                report.ok("listener", subject, result.detail);
                continue;
            }
            // Read after the probe, so a service that starts or stops between the two can give a
            // probe result and a holder that do not belong together; running the doctor again
            // settles it.
            PortHolder holder = findPortHolder(family, port);
            const std::string executable = context.executable();
            // Linux adds " (deleted)" to a process's executable link once the file has been
            // removed or replaced. A service still running from before a reinstall therefore
            // counts as ours and gets the restart advice, not the advice to stop a stranger.
            const bool ours =
                holder.executable == executable || holder.executable == executable + " (deleted)";
            if (!holder.listening) {
                report.fail("listener", subject, "nothing listens here: the service is not running",
                            startFix(context, found));
            } else if (holder.pid == 0) {
                // Something listens but no process could be named, which is taken to mean another
                // user's. That is why the command uses sudo: ss shows an ordinary user only the
                // names of their own processes.
                report.fail("listener", subject,
                            result.detail + "; the port is held by a process of another user",
                            "find it with: sudo ss -ltnp 'sport = :" + std::to_string(port) + "'");
            } else if (!ours) {
                report.fail("listener", subject,
                            "the port is held by " + describeHolder(holder) +
                                ", not by the installed service (" + result.detail + ")",
                            "stop process " + std::to_string(holder.pid) +
                                ", then restart the service: " + restartFix(context, found));
            } else if (result.state == ListenerState::TlsFailed) {
                // The right program holds the port but TLS against the CA on disk fails. A process
                // keeps the certificate it loaded at its start, so a pair replaced since then
                // takes effect only after a restart.
                report.fail("listener", subject, result.detail,
                            "restart the service so that it loads the installed certificate: " +
                                restartFix(context, found));
            } else {
                // The service holds the port and TLS is not what failed, so its own log is the
                // best lead. The journal is suggested only when a user manager runs.
                report.fail("listener", subject, result.detail,
                            found.manager
                                ? "see its console lines: journalctl --user -u quillmark.service"
                                : "see the service's console lines");
            }
        }
    }
}

void checkUnit(Report& report, const SetupContext& context, Findings& found) {
    const std::string path = installedUnitPath(context);
    const std::string starts = unitExecutable(path);
    if (!isFile(path)) {
        report.fail("unit file", path, "missing: nothing starts the service at login",
                    installFix(context));
    } else if (starts != context.executable()) {
        // The unit exists but starts some other path, for example that of an install under another
        // prefix. When no program can be read from it, the line says it starts "nothing".
        report.fail("unit file", path,
                    "starts " + (starts.empty() ? std::string("nothing") : starts) + ", not " +
                        context.executable(),
                    installFix(context));
    } else {
        found.unitInstalled = true;
        report.ok("unit file", path, "starts " + context.executable());
    }
    if (!found.manager) {
        // Both questions below are put to the user manager, so without one they are folded into a
        // single skip and the check ends here.
        report.skip("unit enabled, running", kUnitName,
                    "no systemd user manager is running for " + context.user +
                        ": nothing starts the service at login; start it by hand with " +
                        shellQuoted(context.executable()));
        return;
    }
    // Only the exact word "enabled" passes. Any other state is shown as systemd words it, and an
    // empty answer reads "not enabled".
    const std::string enabled = unitEnabledState();
    if (enabled == "enabled") {
        report.ok("unit enabled", kUnitName, "starts at every login");
    } else {
        report.fail("unit enabled", kUnitName, enabled.empty() ? "not enabled" : enabled,
                    "run: systemctl --user enable --now quillmark.service");
    }
    const std::string active = unitActiveState();
    if (active == "active") {
        report.ok("unit running", kUnitName, "active");
    } else {
        // A unit in state "failed" gets the journal command first, because a restart alone would
        // not tell the user why it failed. Any other state gets a plain start.
        report.fail("unit running", kUnitName, active.empty() ? "not running" : active,
                    active == "failed" ? "see why: journalctl --user -u quillmark.service; then: "
                                         "systemctl --user restart quillmark.service"
                                       : "run: systemctl --user start quillmark.service");
    }
}

// The copy folder and the INI file, under the rules the service applies
// before it loads code from the one and reads the other.
void checkServiceFolders(Report& report) {
    const std::string folder = getCopyPath(kProcessName);
    const std::string ini = folder + "/" + kProcessName + ".ini";
    const char* reason = nullptr;
    struct stat status;
    // lstat does not follow links, so a symbolic link counts as present and is left for
    // isPrivatePath to judge. With no folder there can be no INI file either, which is normal
    // before the first start, so both lines are ok and the check ends.
    if (lstat(folder.c_str(), &status) != 0) {
        report.ok("copy folder", folder,
                  "not there yet: the service makes it (0700) when it starts");
        report.ok("INI file", ini, "none: the log file stays off");
        return;
    }
    if (isPrivatePath(folder.c_str(), false, &reason)) {
        report.ok("copy folder", folder,
                  "this user's, not writable by others: adapters are copied here");
    } else {
        report.fail("copy folder", folder,
                    std::string(reason) +
                        ": the service copies adapters into a private folder of its own instead "
                        "and keeps the log off",
                    privatePathFix(folder, reason));
    }
    if (lstat(ini.c_str(), &status) != 0) {
        report.ok("INI file", ini, "none: the log file stays off");
    } else if (!isPrivatePath(folder.c_str(), true, &reason)) {
        // The folder comes before the file because whoever can write to a folder can replace the
        // files in it, whatever their own modes are. It is asked about again with true instead of
        // false, so the answer need not be the one given for the copy folder above.
        report.fail("INI file", ini,
                    "its folder " + std::string(reason) + ": the service ignores the INI file",
                    privatePathFix(folder, reason));
    } else if (!isPrivatePath(ini.c_str(), true, &reason)) {
        report.fail("INI file", ini, std::string(reason) + ": the service ignores it",
                    privatePathFix(ini, reason));
    } else {
        report.ok("INI file", ini, "read by the service");
    }
}

// The approved-sites files under the rules the card signing adapter applies
// before it trusts them; their sites, approved and blocked, are listed in the
// detail.
void checkSites(Report& report) {
    // Pairs a file already read with the text for an empty list and a flag for whose file it is,
    // so that one loop handles both.
    struct Row {
        SitesFile file;
        const char* none;
        bool user;
    };
    const Row rows[] = {
        {readSitesFile(userSitesFile(), SitesFileOwner::User),
         "none yet: the card signing adapter asks before a site uses your card", true},
        {readSitesFile(kAdminSitesFile, SitesFileOwner::Root),
         "none: no site is approved for every user", false},
    };
    for (const Row& row : rows) {
        const SitesFile& file = row.file;
        const std::string subject = file.path + (row.user ? "" : " (every user)");
        // The path at fault can be another than the file itself. If it is the file, the short
        // reason is enough, since the subject already names it; otherwise the longer problem text
        // is used.
        if (file.state == SitesFileState::Unsafe) {
            const std::string& why =
                file.unsafePath == file.path ? file.unsafeReason : file.problem;
            // Users can mend their own path, so they get the fix for the exact reason. The
            // administrator's file has to belong to root, so that fix sets owner and mode
            // together.
            report.fail("approved sites", subject, why + ": the card signing adapter ignores it",
                        row.user ? privatePathFix(file.unsafePath, file.unsafeReason.c_str())
                                 : "ask an administrator to run: chown root:root " +
                                       shellQuoted(file.unsafePath) + " && chmod go-w " +
                                       shellQuoted(file.unsafePath));
            continue;
        }
        if (file.state == SitesFileState::Unreadable) {
            report.fail("approved sites", subject, file.problem, "check " + shellQuoted(file.path));
            continue;
        }
        std::string detail;
        // Approved sites come first, then blocked ones, with commas between them. An approved site
        // A with date D and a blocked site B without a date give "A (D), B (blocked)".
        for (const ApprovedSite& site : file.sites) {
            detail += (detail.empty() ? "" : ", ") + site.origin +
                      (site.date.empty() ? "" : " (" + site.date + ")");
        }
        for (const ApprovedSite& site : file.blocked) {
            detail += (detail.empty() ? "" : ", ") + site.origin + " (blocked" +
                      (site.date.empty() ? "" : " " + site.date) + ")";
        }
        if (detail.empty()) detail = row.none;
        for (int line : file.ignoredLines)
            detail += "; line " + std::to_string(line) + " holds no origin, ignored";
        report.ok("approved sites", subject, detail);
    }
}

void checkConsoleUser(Report& report, const SetupContext& context) {
    int32_t active = 0;
    // False means that nobody is active at the console, which is no failure, because the service
    // then answers every request.
    if (!getConsoleUserId(&active)) {
        report.ok("console user", kSeatStateFile,
                  "no user is active at the console (no logind seat0): the service answers every "
                  "request");
    } else if (static_cast<uid_t>(active) == geteuid()) {
        report.ok("console user", kSeatStateFile, context.user + " is active at the console");
    } else {
        report.fail("console user", kSeatStateFile,
                    "another user (uid " + std::to_string(active) +
                        ") is active at the console: the service stops at the first request after "
                        "the console "
                        "changes hands",
                    "run the service in the session of the user at the console");
    }
}

// The switch has no default, so a compiler with switch warnings on points here when a status is
// added. The words go into the JSON report as they are, so programs that read it depend on them.
const char* statusWord(CheckStatus status) {
    switch (status) {
        case CheckStatus::Ok:
            return "ok";
        case CheckStatus::Fail:
            return "fail";
        case CheckStatus::Skip:
            return "skip";
    }
    return "";
}

int countOf(const std::vector<DoctorCheck>& checks, CheckStatus status) {
    int count = 0;
    for (const DoctorCheck& check : checks) count += check.status == status;
    return count;
}

void checkDialogWindows(Report& report, const Findings& found) {
    std::string whence;
    // checkDialogs takes whence by reference and reads it only once it runs, after
    // serviceEnvironment has filled it. Were it passed by value, it could be copied while still
    // empty, as C++ does not fix the order in which arguments are evaluated.
    const DialogFinding dialogs = checkDialogs(serviceEnvironment(found.manager, &whence), whence);
    if (dialogs.verdict == DialogVerdict::Ok) {
        report.ok("dialogs", dialogs.subject, dialogs.detail);
    } else if (dialogs.verdict == DialogVerdict::Fail) {
        report.fail("dialogs", dialogs.subject, dialogs.detail, dialogs.fix);
    } else {
        report.skip("dialogs", dialogs.subject, dialogs.detail);
    }
}

}  // namespace

std::vector<DoctorCheck> runDoctor(const SetupContext& context) {
    Report report;
    Findings found;
    // These two findings come before every check, because the fixes for the listeners depend on
    // them.
    found.manager = userManagerRunning();
    found.unitInstalled = unitExecutable(installedUnitPath(context)) == context.executable();
    // The order matters here: the install record feeds the adapter and trust checks, and the
    // adapter check finds the path ID for the listeners' echo. The later checks leave nothing
    // behind that another check reads.
    checkInstallFolder(report, context, found);
    checkAdapters(report, context, found);
    checkCertificates(report, context);
    checkTrust(report, context, found);
    checkListeners(report, context, found);
    checkUnit(report, context, found);
    checkServiceFolders(report);
    checkSites(report);
    checkConsoleUser(report, context);
    checkDialogWindows(report, found);
    return report.checks;
}

std::string doctorText(const SetupContext& context, const std::vector<DoctorCheck>& checks) {
    std::string text = "quillmark-setup doctor: " + std::string(kProcessName) + " for " +
                       context.user + " in " + context.prefix + "\n";
    for (const DoctorCheck& check : checks) {
        // The two padded columns and their spaces take 6 + 1 + 22 + 1 = 30 characters. A longer
        // name pushes the subject to the right, and snprintf cuts the head at 63 characters
        // instead of overrunning it.
        char head[64];
        std::snprintf(head, sizeof head, "%-6s %-22s ",
                      check.status == CheckStatus::Fail ? "FAIL" : statusWord(check.status),
                      check.name.c_str());
        text += head + check.subject + ": " + check.detail;
        if (!check.fix.empty()) text += " -- fix: " + check.fix;
        text += "\n";
    }
    const int failed = countOf(checks, CheckStatus::Fail);
    // With 14 checks of which 11 are ok, 1 is skipped and 2 failed, this ends in "14 checks: 11
    // ok, 1 skipped, 2 need fixing"; a single failure reads "1 needs fixing".
    text += std::to_string(checks.size()) +
            " checks: " + std::to_string(countOf(checks, CheckStatus::Ok)) + " ok, " +
            std::to_string(countOf(checks, CheckStatus::Skip)) + " skipped, " +
            std::to_string(failed) + (failed == 1 ? " needs" : " need") + " fixing\n";
    return text;
}

std::string doctorJson(const SetupContext& context, const std::vector<DoctorCheck>& checks) {
    // ordered_json keeps keys in the order they are added, where plain json would sort them by
    // name.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const DoctorCheck& check : checks) {
        // Every element is a pair that starts with a string, which makes nlohmann build an object
        // and not an array. The fix key is there even when its text is empty.
        list.push_back({{"check", check.name},
                        {"subject", check.subject},
                        {"status", statusWord(check.status)},
                        {"detail", check.detail},
                        {"fix", check.fix}});
    }
    nlohmann::ordered_json report = {
        {"service", kProcessName}, {"version", kQuillmarkServerVersion},
        {"user", context.user},    {"prefix", context.prefix},
        {"checks", list},          {"needsFixing", countOf(checks, CheckStatus::Fail)}};
    // Details quote paths and file contents, which need not be UTF-8.
    return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int doctorCommand(const SetupContext& context, bool json) {
    std::vector<DoctorCheck> checks = runDoctor(context);
    std::string report = json ? doctorJson(context, checks) : doctorText(context, checks);
    // Written by length and not as a format string, so percent signs in paths or file contents
    // come out unchanged.
    std::fwrite(report.data(), 1, report.size(), stdout);
    // Skipped checks do not count against the result; only a failed one gives 1.
    return countOf(checks, CheckStatus::Fail) == 0 ? 0 : 1;
}

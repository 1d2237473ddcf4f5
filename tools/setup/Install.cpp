// Install: install, uninstall and renew. See Install.h.
#include "tools/setup/Install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/Listeners.h"
#include "platform/Platform.h"
#include "session/PathTable.h"
#include "tools/setup/CertificateCheck.h"
#include "tools/setup/Files.h"
#include "tools/setup/InstallRecord.h"
#include "tools/setup/LocalCa.h"
#include "tools/setup/SystemTrust.h"
#include "tools/setup/TrustStores.h"
#include "tools/setup/UserUnit.h"
#include "util/ServiceIdentity.h"

namespace {

// The adapters the build produces (in <build>/adapters, beside which
// quillmark-setup is built) and the path-table row each is installed under.
struct BuiltAdapter {
    // The file's name in the build's adapters folder. The installed name comes from the path table
    // instead, so the two can differ.
    const char* buildFile;
    const char* pathId;
};
constexpr BuiltAdapter kBuiltAdapters[] = {
    {"CardSignAdapter.dylib", "A41C7E90D3B2456F8E1A0C9D7B3F6E21"},
    {"SampleAdapter.dylib", "5E8D2B7A19C04F63A7D1E0B94C2F8A36"},
};

// The folder (under the prefix) and the file (relative to the prefix) an
// adapter is installed as.
void adapterPlace(const BuiltAdapter& adapter, std::string* folder, std::string* relative) {
    const PathTableNames names = QuillmarkSession_searchPathTable(adapter.pathId);
    *folder = names.libDir;
    *relative = names.libDir + "/" + names.comName + ".dylib";
}

// One command's run: the record it keeps up to date and what it reports.
struct Run {
    // A reference, so the context has to outlive the run.
    const SetupContext& context;
    InstallRecord record;
    // Counts only the lines reported through done. Together with failures it decides the closing
    // line and the exit status in finish, so a step that alters nothing should report through
    // kept.
    int changes = 0;
    int failures = 0;
    // A file the running service reads changed: it must be restarted.
    bool serviceFilesChanged = false;

    void done(const std::string& line) {
        ++changes;
        std::printf("  %s\n", line.c_str());
    }
    void kept(const std::string& line) { std::printf("  %s\n", line.c_str()); }
    void failed(const std::string& line) {
        ++failures;
        std::printf("  FAILED: %s\n", line.c_str());
    }
};

// The CA the trust steps work with.
struct CaInUse {
    // The name is the handle for finding and removing the CA in a database; pem is the certificate
    // text the trust steps compare and install.
    std::string name;
    std::string pem;
    std::string previousName;  // the CA it replaced, "" when none
};

// Keeps the first position of an item. Folder lists rely on that order: they are stored outermost
// first and removed backwards, and a repeated install must not add a folder twice.
void addOnce(std::vector<std::string>* list, const std::string& item) {
    if (std::find(list->begin(), list->end(), item) == list->end()) list->push_back(item);
}

void addAll(std::vector<std::string>* list, const std::vector<std::string>& items) {
    for (const std::string& item : items) addOnce(list, item);
}

std::string recordPath(const SetupContext& context) { return context.inPrefix(kRecordFile); }

// A failed save counts as a failed step, so it has to come before finish to show in the exit
// status. An unchanged record is not rewritten.
void saveRecord(Run& run) {
    bool changed = false;
    std::string error;
    if (!replaceFileIfDifferent(recordPath(run.context), installRecordText(run.record), 0644,
                                &changed, &error)) {
        run.failed(error);
    }
}

// Returns false when the folder cannot be made or is not private. The callers then write nothing
// into it, the record included.
bool prepareFolder(Run& run) {
    std::vector<std::string> created;
    std::string error;
    if (!makeFolders(run.context.prefix, 0755, &created, &error)) {
        run.failed(error);
        return false;
    }
    addAll(&run.record.prefixFolders, created);
    const char* reason = nullptr;
    // The unit runs whatever lies here: a folder others can write in would
    // let them replace the service or an adapter.
    if (!isPrivatePath(run.context.prefix.c_str(), false, &reason)) {
        run.failed("the install folder " + run.context.prefix + " " +
                   (reason ? reason : "is not private") + "; choose another with --prefix");
        return false;
    }
    return true;
}

// The file is recorded even when it was already right, so a lost record is filled again by the
// next install. A failed copy is reported but not recorded by this call, and the caller goes on
// with the next file.
void installFile(Run& run, const std::string& source, const std::string& relative, mode_t mode,
                 const std::string& what) {
    bool changed = false;
    std::string error;
    if (!copyFileIfDifferent(source, run.context.inPrefix(relative), mode, &changed, &error)) {
        run.failed(error);
        return;
    }
    addOnce(&run.record.files, relative);
    if (changed) {
        // Set for the setup program and each adapter too, not just the service's own executable,
        // so any of them changing leads installUnit to restart a running service.
        run.serviceFilesChanged = true;
        run.done("installed " + relative + what);
    } else {
        run.kept("unchanged " + relative + what);
    }
}

// Returns false only when the service executable is missing. Other failures are counted and the
// remaining files are still tried.
bool installPrograms(Run& run) {
    const SetupContext& context = run.context;
    const std::string service = context.toolFolder + "/" + kProcessName;
    if (!isFile(service)) {
        run.failed("the service executable " + service + " is missing: build it first");
        return false;
    }
    // When the command runs from the install folder, source and target are the same file. The
    // contents then match and at most the mode is corrected.
    installFile(run, service, kProcessName, 0755, "");
    installFile(run, context.toolPath, kSetupProgram, 0755, "");
    for (const BuiltAdapter& adapter : kBuiltAdapters) {
        std::string libDir, relative;
        adapterPlace(adapter, &libDir, &relative);
        std::string source = context.toolFolder + "/adapters/" + adapter.buildFile;
        // Run from an install folder, the adapter is already where it goes.
        if (!isFile(source) && context.toolFolder == context.prefix)
            source = context.inPrefix(relative);
        if (!isFile(source)) {
            // An adapter that was not built is reported through kept, so its absence does not fail
            // the install.
            run.kept(std::string("skipped ") + adapter.buildFile + ": not built");
            continue;
        }
        std::vector<std::string> created;
        std::string error;
        if (!makeFolders(context.inPrefix(libDir), 0755, &created, &error)) {
            run.failed(error);
            continue;
        }
        // These folders lie inside the prefix and are recorded with it, so uninstall can remove
        // them once they are empty.
        addAll(&run.record.prefixFolders, created);
        installFile(run, source, relative, 0755,
                    std::string(" (") + adapter.buildFile + ", path ID " + adapter.pathId + ")");
    }
    return true;
}

// The link ~/.local/bin/quillmark-setup, to the installed quillmark-setup, so
// that the commands the card dialogs and errors name work as typed.
std::string setupLink(const SetupContext& context) {
    return context.home + "/.local/bin/" + kSetupProgram;
}

// Where the link at path points, or "" when it is no symbolic link.
std::string linkTarget(const std::string& path) {
    char target[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // missing path gives "" just as a regular file does; linkSetupProgram tells the two apart with
    // lstat.
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0) return std::string();
    return std::string(target, static_cast<std::size_t>(length));
}

// Compares text only, with or without a trailing slash: for "/home/u/.local/bin" the entry
// "/home/u/.local/bin/" also matches, but another path that leads to the same folder does not. An
// unset PATH is treated as empty and matches nothing.
bool isOnPath(const std::string& folder) {
    const char* path = std::getenv("PATH");
    const std::string entries = path != nullptr ? path : "";
    std::size_t start = 0;
    while (start <= entries.size()) {
        std::size_t end = entries.find(':', start);
        if (end == std::string::npos) end = entries.size();
        const std::string entry = entries.substr(start, end - start);
        if (entry == folder || entry == folder + "/") return true;
        start = end + 1;
    }
    return false;
}

// Makes or renews the link. A file there that is not a link to some
// quillmark-setup is the user's own and stays.
void linkSetupProgram(Run& run) {
    const std::string link = setupLink(run.context);
    const std::string target = run.context.inPrefix(kSetupProgram);
    // When the prefix is ~/.local/bin itself, the installed program already stands where the link
    // would go, and linking would replace the program with a link to itself.
    if (link == target) return;
    const std::string folder = link.substr(0, link.find_last_of('/'));
    std::vector<std::string> created;
    std::string error;
    if (!makeFolders(folder, 0755, &created, &error)) {
        run.failed(error);
        return;
    }
    // The link's folders are stored with the prefix's although they may lie outside it.
    // keepWhatInstallMakes has a case of its own that lets them through.
    addAll(&run.record.prefixFolders, created);
    const std::string current = linkTarget(link);
    const std::string suffix = std::string("/") + kSetupProgram;
    struct stat status;
    // There are three outcomes. A link that already points to target stays. Something else that
    // exists stays too, unless it is a link ending in "/quillmark-setup", such as one to an older
    // prefix. That older link, or a missing one, is made afresh.
    if (current == target) {
        run.kept("unchanged " + link + " -> " + target);
    } else if (lstat(link.c_str(), &status) == 0 &&
               (current.size() < suffix.size() ||
                current.compare(current.size() - suffix.size(), suffix.size(), suffix) != 0)) {
        run.kept("kept " + link + ": it is not a link to quillmark-setup; run " +
                 shellQuoted(target));
        return;
    } else {
        // symlink cannot overwrite, so the new link is made beside the old one and renamed over
        // it; the command is never missing in between. A leftover from an interrupted run would
        // make symlink fail, hence the removal first.
        const std::string fresh = link + ".new";
        removeFile(fresh);
        if (symlink(target.c_str(), fresh.c_str()) != 0 ||
            rename(fresh.c_str(), link.c_str()) != 0) {
            removeFile(fresh);
            run.failed("cannot link " + link + " to " + target + ": " + std::strerror(errno));
            return;
        }
        run.done("linked " + link + " -> " + target);
    }
    // Only a hint: it goes through kept and affects neither the counts nor the exit status.
    if (!isOnPath(folder)) {
        run.kept("note: " + folder +
                 " is not on your PATH; add it (in ~/.profile: PATH=\"$HOME/.local/bin:$PATH\") "
                 "or run " +
                 shellQuoted(target));
    }
}

// Writes the key, the certificate and the CA, in that order, and stops at the first failure. Each
// file is replaced whole, but the three are not replaced as one step. The names enter the record
// only after all three are written.
bool writePair(Run& run, const ListenerPair& pair) {
    const SetupContext& context = run.context;
    std::string error;
    const char* key = pair.keyPem.get();
    assert(key != nullptr && !pair.caPem.empty() && !pair.certificatePem.empty());
    // The key is passed by pointer and length, so no std::string copy of it is made here. 0600
    // keeps it readable by its owner alone, while the certificates are 0644.
    if (!replaceFile(context.inPrefix(kKeyFile), key, std::char_traits<char>::length(key), 0600,
                     &error) ||
        !replaceFile(context.inPrefix(kCertificateFile), pair.certificatePem.data(),
                     pair.certificatePem.size(), 0644, &error) ||
        !replaceFile(context.inPrefix(kCaFile), pair.caPem.data(), pair.caPem.size(), 0644,
                     &error)) {
        run.failed(error);
        return false;
    }
    for (const char* name : {kCaFile, kCertificateFile, kKeyFile}) addOnce(&run.record.files, name);
    return true;
}

// A new CA and listener certificate, written to the install folder.
bool makeNewPair(Run& run, const std::string& why, CaInUse* ca) {
    ListenerPair pair;
    std::string error;
    const std::time_t now = std::time(nullptr);
    if (!makeListenerPair(run.context.user + "@" + run.context.host, now, &pair, &error)) {
        run.failed("cannot make the certificates: " + error);
        return false;
    }
    if (!writePair(run, pair)) return false;
    // Has to be read before record.caName is overwritten below, or installTrust could not tell
    // which CA to take out of the databases. On a first install it is empty.
    ca->previousName = run.record.caName;
    ca->name = pair.caName;
    ca->pem = pair.caPem;
    run.record.caName = pair.caName;
    run.serviceFilesChanged = true;
    run.done(why + "made a new local CA \"" + pair.caName +
             "\" (its private key was wiped once it had signed) and data.dat for localhost, "
             "127.0.0.1 and ::1, valid until " +
             dateText(now + static_cast<std::time_t>(kListenerLifetimeDays) * 86400));
    return true;
}

// Fills ca for the trust steps, either from the pair in place or from a new one. False means there
// is no CA to work with, and the callers then skip the trust steps.
bool installCertificates(Run& run, CaInUse* ca) {
    const SetupContext& context = run.context;
    PairReport report =
        checkListenerPair(context.inPrefix(kCaFile), context.inPrefix(kCertificateFile),
                          context.inPrefix(kKeyFile), std::time(nullptr));
    if (report.usable() && readWholeFile(context.inPrefix(kCaFile), &ca->pem)) {
        for (const char* name : {kCaFile, kCertificateFile, kKeyFile})
            addOnce(&run.record.files, name);
        // The record can name another CA than the file in place. If it says "A" and the file holds
        // "B", "A" becomes the previous CA and installTrust removes it.
        ca->previousName = run.record.caName == report.caName ? "" : run.record.caName;
        ca->name = report.caName;
        run.record.caName = report.caName;
        run.kept("kept the local CA \"" + report.caName + "\" and data.dat, valid until " +
                 dateText(report.notAfter));
        return true;
    }
    std::string why;
    // Without a certificate file this is a first install and needs no explanation. Otherwise the
    // first failed finding is put in front of the line about the new CA.
    if (isFile(context.inPrefix(kCertificateFile))) {
        for (const CertificateFinding& finding : report.findings) {
            if (!finding.ok) {
                why = "the certificate in place failed its check (" + finding.check + ": " +
                      finding.detail + "): ";
                break;
            }
        }
    }
    return makeNewPair(run, why, ca);
}

// The pointer leads into the record's own list, so it is valid only until that list is changed.
// installTrust replaces the list after its last use.
const RecordedDatabase* recordedDatabase(const InstallRecord& record, const std::string& path) {
    for (const RecordedDatabase& db : record.databases) {
        if (db.path == path) return &db;
    }
    return nullptr;
}

// Puts the CA into every NSS database of the user (creating Chromium's
// default one when the user has none and createDefault), and takes the CA it
// replaced out of them.
void installTrust(Run& run, const CaInUse& ca, bool createDefault) {
    const SetupContext& context = run.context;
    std::vector<NssDatabase> databases = findNssDatabases(context.home);
    std::vector<RecordedDatabase> recorded;
    // Any Chromium database counts, not only the one at the default path, so none is created
    // beside an existing one.
    bool hasChromium = std::any_of(databases.begin(), databases.end(),
                                   [](const NssDatabase& db) { return db.owner == "Chromium"; });
    if (!hasChromium && createDefault) {
        const std::string path = chromiumDefaultDatabase(context.home);
        std::vector<std::string> created;
        std::string error;
        if (createNssDatabase(path, &created, &error)) {
            run.done("created the NSS database " + path + " (Chromium's default; none existed)");
            recorded.push_back({path, true, "Chromium", true, created});
            // Added to the work list as well, so the loop below puts the CA into the new database
            // like into the others.
            databases.insert(databases.begin(), NssDatabase{path, "Chromium", true});
        } else {
            run.failed(error);
        }
    }
    const std::string caPath = context.inPrefix(kCaFile);
    for (const NssDatabase& db : databases) {
        const std::string where = db.path + " (" + db.owner + ")";
        const RecordedDatabase* before = recordedDatabase(run.record, db.path);
        // Starts from the earlier entry, so that created and createdFolders survive a second
        // install; without them uninstall would leave behind a database that install had made.
        RecordedDatabase entry =
            before != nullptr ? *before : RecordedDatabase{db.path, db.sql, db.owner, false, {}};
        for (const RecordedDatabase& made : recorded) {
            // A database made in this run replaces the earlier entry, since the folders created
            // now are the ones to remove later.
            if (made.path == db.path) entry = made;
        }
        std::string detail, error;
        // The old CA goes before the new one is added. When both have the same name there is no
        // separate entry to remove. A failed removal is counted, but the new CA is still added.
        if (!ca.previousName.empty() && ca.previousName != ca.name) {
            CaTrust old = caTrustIn(db, ca.previousName, "", &detail);
            if (old == CaTrust::Untrusted || old == CaTrust::Trusted) {
                if (removeCaFrom(db, ca.previousName, &error)) {
                    run.done("removed the previous local CA from " + where);
                } else {
                    run.failed(error);
                }
            }
        }
        CaTrust state = caTrustIn(db, ca.name, ca.pem, &detail);
        if (state == CaTrust::Unreadable) {
            run.failed(where + ": " + detail);
            // An unreadable database that was recorded earlier stays in the record, so a later
            // uninstall still visits it. One that was not recorded before is not added by this
            // step.
            if (before != nullptr) recorded.push_back(entry);
            continue;
        }
        if (state == CaTrust::Trusted) {
            // An Untrusted entry is first removed and then added again; a Missing one goes
            // straight to addCaTo, since the left side of the || is false for it. If the removal
            // fails, addCaTo is not called.
            run.kept("the local CA is already trusted in " + where);
        } else if ((state == CaTrust::Untrusted && !removeCaFrom(db, ca.name, &error)) ||
                   !addCaTo(db, ca.name, caPath, &error)) {
            run.failed(error);
            // Nothing is recorded for a database that did not take the CA, unless an earlier run
            // had recorded it, in which case the CA may still be there.
            if (before == nullptr) continue;
        } else {
            run.done("trusted the local CA in " + where);
        }
        // The database created above is already in the list; a second entry would make uninstall
        // handle it twice.
        if (std::none_of(recorded.begin(), recorded.end(),
                         [&](const RecordedDatabase& r) { return r.path == db.path; })) {
            recorded.push_back(entry);
        }
    }
    // The new list replaces the old one, so a database that is no longer found drops out of the
    // record.
    run.record.databases = recorded;
}

// The system's part of the run: root's record of it is saved before each
// step, so that an interrupted install leaves nothing uninstall would not
// find. Before the policy step the record says only that our entry may be
// there, which removal undoes without touching anything else.
void installSystemTrust(Run& run, const CaInUse& ca) {
    const std::string anchor = systemAnchorPath(run.context.user);
    const std::string recordFile = systemRecordPath(run.context.user);
    bool changed = false;
    std::string error;
    // A policy file that cannot be merged with stops the step before the
    // system store is touched.
    if (!firefoxPolicyUsable(kFirefoxPolicyFile, &error)) {
        run.failed(error);
        return;
    }
    PolicyRecord policy;
    // False with an empty error means there is no record yet, and the run goes on with a blank
    // one. Only a reason in error stops the step.
    if (!readSystemRecord(recordFile, &policy, &error) && !error.empty()) {
        run.failed(error);
        return;
    }
    if (!saveSystemRecord(recordFile, policy, &error)) {
        run.failed(error);
        return;
    }
    // Saved before the system store is touched: from now on needsRoot makes uninstall and renew
    // ask for root, even if this run is cut short after the next step.
    run.record.system = true;
    saveRecord(run);
    if (!installSystemAnchor(anchor, ca.pem, &changed, &error)) {
        run.failed(error);
        return;
    }
    if (changed) {
        run.done("added the local CA to the system store: " + anchor);
    } else {
        run.kept("the local CA is already in the system store: " + anchor);
    }
    // A record that already says added covers the coming change. Otherwise the provisional one is
    // written, and replaced below once the real outcome is known.
    if (!policy.added) {
        PolicyRecord maybe;
        maybe.added = true;
        maybe.hadFile = true;  // so that removal keeps the file whatever it holds
        if (!saveSystemRecord(recordFile, maybe, &error)) {
            run.failed(error);
            return;
        }
    }
    const bool saved =
        addFirefoxPolicyCertificate(kFirefoxPolicyFile, anchor, &policy, &changed, &error);
    std::string saveError;
    // Comes before the result is looked at, so that a policy entry noted as added reaches the
    // record even when the call reported a failure.
    if (policy.added && !saveSystemRecord(recordFile, policy, &saveError)) run.failed(saveError);
    if (!saved) {
        run.failed(error);
    } else if (changed) {
        run.done(std::string("added the local CA to Firefox's policy ") + kFirefoxPolicyFile);
    } else {
        run.kept(std::string("Firefox's policy already installs the local CA: ") +
                 kFirefoxPolicyFile);
    }
}

// One systemctl --user call as a step of the run.
void systemctlStep(Run& run, const std::vector<std::string>& arguments,
                   const std::string& doneLine) {
    std::string error;
    if (systemctlUser(arguments, &error)) {
        run.done(doneLine);
    } else {
        run.failed(error);
    }
}

std::string noManagerSentence(const SetupContext& context) {
    return "No systemd user manager is running for " + context.user +
           ", so the service was neither enabled nor started. Start it by hand with " +
           shellQuoted(context.executable()) +
           ", or run \"systemctl --user enable --now quillmark.service\" in a login session that "
           "has one.";
}

// Writes the unit and brings the running service in line with it. Without a user manager the unit
// file is still written and recorded, and the missing start is not counted as a failure.
void installUnit(Run& run) {
    const SetupContext& context = run.context;
    const std::string path = unitPath(context.home);
    // A unit that starts another executable is refused only if an install record lies beside that
    // executable. Taking it over would leave that other install without its unit. A unit with no
    // record beside its program is rewritten.
    const std::string other = unitExecutable(path);
    if (!other.empty() && other != context.executable() &&
        isFile(folderOf(other) + "/" + kRecordFile)) {
        run.failed("the unit " + path + " starts the install in " + folderOf(other) +
                   ": remove that one first (quillmark-setup uninstall --prefix " +
                   shellQuoted(folderOf(other)) + ")");
        return;
    }
    std::vector<std::string> created;
    std::string error;
    bool changed = false;
    if (!makeFolders(folderOf(path), 0755, &created, &error) ||
        !replaceFileIfDifferent(path, unitText(context.executable()), 0644, &changed, &error)) {
        run.failed(error);
        return;
    }
    addAll(&run.record.unitFolders, created);
    run.record.unitFile = path;
    if (changed) {
        run.done("wrote the user unit " + path);
    } else {
        run.kept("unchanged " + path);
    }
    if (!userManagerRunning()) {
        std::printf("  %s\n", noManagerSentence(context).c_str());
        return;
    }
    // systemd keeps the unit it has loaded until told to reload, so this has to come before
    // enable, restart and start.
    if (changed && !systemctlUser({"daemon-reload"}, &error)) run.failed(error);
    if (unitEnabledState() != "enabled") {
        systemctlStep(run, {"enable", kUnitName},
                      "enabled quillmark.service: it starts at every login");
    }
    const bool active = unitActiveState() == "active";
    // A running process keeps the programs and certificate it started with, so a change to the
    // unit or to those files needs a restart. An active service with nothing changed is left
    // running, which keeps a repeated install from interrupting it.
    if (active && (changed || run.serviceFilesChanged)) {
        systemctlStep(run, {"restart", kUnitName}, "restarted quillmark.service");
    } else if (!active) {
        systemctlStep(run, {"start", kUnitName}, "started quillmark.service");
    } else {
        run.kept("quillmark.service is running");
    }
}

// Any failure gives exit status 1, whatever else succeeded. Callers pass "" where the text cannot
// be printed, because a failure or a change has been counted by then: renew, for example, counts
// one or the other in makeNewPair.
int finish(const Run& run, const char* nothingChanged) {
    if (run.failures > 0) {
        std::printf("%d step%s failed; see above.\n", run.failures, run.failures == 1 ? "" : "s");
        return 1;
    }
    std::printf("%s\n", run.changes == 0 ? nothingChanged : "Done.");
    return 0;
}

// True means the command has to stop: the record says the system store was changed and the caller
// is not root. It is asked after the record is loaded and before anything is changed.
bool needsRoot(const InstallRecord& record, const char* command) {
    if (!record.system || geteuid() == 0) return false;
    std::fprintf(
        stderr, "The local CA was added to the system store by root: run %s as root (with sudo).\n",
        command);
    return true;
}

// The files and folders install lays out in the prefix, by their names
// relative to it.
std::vector<std::string> installedNames(std::vector<std::string>* folders) {
    std::vector<std::string> names = {kProcessName, kSetupProgram, kCaFile, kCertificateFile,
                                      kKeyFile};
    for (const BuiltAdapter& adapter : kBuiltAdapters) {
        std::string folder, relative;
        adapterPlace(adapter, &folder, &relative);
        names.push_back(relative);
        if (folders != nullptr) folders->push_back(folder);
    }
    return names;
}

// Drops the entries that keep refuses and prints each one. The name is printed before erase, which
// destroys the item and returns the position of the next.
template <typename Item, typename Keep>
void keepOnly(Run& run, std::vector<Item>* items, Keep keep, std::string (*name)(const Item&)) {
    for (auto it = items->begin(); it != items->end();) {
        if (keep(*it)) {
            ++it;
        } else {
            run.kept("ignored in the install record: " + name(*it) +
                     " (install does not make it here)");
            it = items->erase(it);
        }
    }
}

std::string itself(const std::string& text) { return text; }
std::string databasePath(const RecordedDatabase& db) { return db.path; }

// The record is the user's file: of what it lists only what install would
// have made for this user and prefix is kept; every path is recomputed and
// the record's entries are only compared with it.
void keepWhatInstallMakes(Run& run) {
    const SetupContext& context = run.context;
    InstallRecord& record = run.record;
    std::vector<std::string> libDirs;
    const std::vector<std::string> names = installedNames(&libDirs);
    keepOnly(
        run, &record.files,
        [&](const std::string& file) {
            return std::find(names.begin(), names.end(), file) != names.end();
        },
        itself);
    keepOnly(
        run, &record.prefixFolders,
        [&](const std::string& folder) {
            // The arguments are this way round on purpose: an entry passes when it is the prefix
            // or one of its parents. For the prefix /home/u/apps/q, /home/u/apps passes and
            // /home/u/docs does not. Entries with ".." parts fail, as isWithin takes plain paths
            // only.
            if (isWithin(context.prefix, folder)) return true;
            // The folders made for the ~/.local/bin link.
            if (isWithin(folderOf(setupLink(context)), folder) && isWithin(folder, context.home) &&
                folder != context.home) {
                return true;
            }
            return std::any_of(libDirs.begin(), libDirs.end(), [&](const std::string& dir) {
                return folder == context.inPrefix(dir);
            });
        },
        itself);
    const std::string unit = unitPath(context.home);
    if (!record.unitFile.empty() && record.unitFile != unit) {
        run.kept("ignored in the install record: " + record.unitFile +
                 " (not this user's unit file " + unit + ")");
        record.unitFile.clear();
    }
    // As with the prefix, only the unit's folder and its parents pass.
    keepOnly(
        run, &record.unitFolders,
        [&](const std::string& folder) { return isWithin(folderOf(unit), folder); }, itself);
    const std::vector<NssDatabase> found = findNssDatabases(context.home);
    const std::string madeByInstall = chromiumDefaultDatabase(context.home);
    keepOnly(
        run, &record.databases,
        [&](const RecordedDatabase& db) {
            // The default Chromium path passes even when no database is found there now. Any other
            // has to be found at the same path and in the same format.
            return db.path == madeByInstall ||
                   std::any_of(found.begin(), found.end(), [&](const NssDatabase& f) {
                       return f.path == db.path && f.sql == db.sql;
                   });
        },
        databasePath);
    for (RecordedDatabase& db : record.databases) {
        // Install creates a database only at the default path, so the flag is dropped for any
        // other. uninstallTrust deletes database files only where it is set.
        db.created = db.created && db.path == madeByInstall;
        keepOnly(
            run, &db.createdFolders,
            [&](const std::string& folder) { return db.created && isWithin(db.path, folder); },
            itself);
    }
}

// Loads the record, refusing an install folder or record that fails the
// check install makes of its folder: whoever else owns or may write them
// could have listed anything.
bool loadRecord(Run& run, bool required) {
    const std::string path = recordPath(run.context);
    struct stat status;
    // lstat also sees a symbolic link in the record's place, so a link goes through the check as
    // well. With nothing there the check is skipped, and the install commands check the folder in
    // prepareFolder.
    if (lstat(path.c_str(), &status) == 0) {
        std::string error;
        const int folder = openPrivateFolder(run.context.prefix, &error);
        const char* reason = nullptr;
        if (folder < 0 || !isPrivatePath(path.c_str(), false, &reason)) {
            std::fprintf(stderr, "Refused: %s; nothing was changed.\n",
                         folder < 0 ? error.c_str() : (path + " " + reason).c_str());
            if (folder >= 0) close(folder);
            return false;
        }
        // The descriptor served only for the check; uninstall opens the folder again for the
        // removal.
        close(folder);
    }
    std::string error;
    if (readInstallRecord(path, &run.record, &error)) {
        // Has to run before anyone uses the record, since the uninstall steps act on the paths it
        // lists.
        keepWhatInstallMakes(run);
        return true;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    if (required) {
        std::printf("Nothing is installed in %s: run quillmark-setup install first.\n",
                    run.context.prefix.c_str());
    }
    return !required;
}

// A service that is not active picks up the new files when it next starts, so it is not started
// here.
void restartForNewCertificate(Run& run) {
    if (userManagerRunning() && unitActiveState() == "active") {
        systemctlStep(run, {"restart", kUnitName},
                      "restarted quillmark.service with the new certificate");
    } else {
        run.kept("restart the service to make it use the new certificate");
    }
}

void uninstallUnit(Run& run) {
    const SetupContext& context = run.context;
    const std::string& path = run.record.unitFile;
    if (path.empty() || !isFile(path)) return;
    // A later install elsewhere may have taken over the unit; disabling it would stop that
    // install's service.
    if (unitExecutable(path) != context.executable()) {
        run.kept(path + " starts another install; left in place");
        return;
    }
    std::string error;
    const bool manager = userManagerRunning();
    // Has to come while the unit file still exists, because systemctl disable works from the
    // unit's install section. A failure here is counted but does not keep the file from being
    // removed.
    if (manager)
        systemctlStep(run, {"disable", "--now", kUnitName},
                      "stopped and disabled quillmark.service");
    // Without a manager the enable link, if an earlier session made one, goes by hand.
    struct stat link;
    const std::string wants = unitWantsLink(context.home);
    // Only a symbolic link is removed; a regular file at that path stays.
    if (lstat(wants.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) removeFile(wants);
    if (!removeFile(path)) {
        run.failed("cannot remove " + path);
        return;
    }
    run.done("removed the user unit " + path);
    if (manager && !systemctlUser({"daemon-reload"}, &error)) run.failed(error);
    // The folder of the enable link goes first, since rmdir refuses a folder that still holds
    // another one. It is tried only when install had created unit folders itself.
    if (!run.record.unitFolders.empty()) removeEmptyFolders({folderOf(wants)});
    removeEmptyFolders(run.record.unitFolders);
}

void uninstallTrust(Run& run) {
    for (const RecordedDatabase& recorded : run.record.databases) {
        // The two types hold owner and sql in a different order, so the fields are named one by
        // one.
        NssDatabase db{recorded.path, recorded.owner, recorded.sql};
        const std::string where = db.path + " (" + db.owner + ")";
        // The sql format keeps its certificates in cert9.db, the older one in cert8.db. Without
        // that file the database is gone and there is nothing to remove.
        if (!isFile(db.path + (db.sql ? "/cert9.db" : "/cert8.db"))) continue;
        std::string detail, error;
        CaTrust state = caTrustIn(db, run.record.caName, "", &detail);
        if (state == CaTrust::Unreadable) {
            run.failed(where + ": " + detail);
            continue;
        }
        // Any entry with the CA's name is removed, whether trusted or not.
        if (state != CaTrust::Missing) {
            if (!removeCaFrom(db, run.record.caName, &error)) {
                run.failed(error);
                continue;
            }
            run.done("removed the local CA from " + where);
        }
        // Tested even when the CA was already missing, so a second uninstall can finish what a
        // first one left. A database that holds anything else stays.
        if (recorded.created && nssDatabaseIsEmpty(db)) {
            removeNssDatabaseFiles(db);
            removeEmptyFolders(recorded.createdFolders);
            run.done("removed the NSS database " + db.path + " that install had created");
        }
    }
    // Only root's own record and the paths install uses for this user count
    // here; without a record only our entry leaves the policy file.
    if (geteuid() != 0) return;
    const std::string recordFile = systemRecordPath(run.context.user);
    PolicyRecord policy;
    std::string error;
    const bool recorded = readSystemRecord(recordFile, &policy, &error);
    if (!error.empty()) {
        run.failed(error);
        return;
    }
    // Either sign is enough: the user's record says the system part was installed, or root's own
    // record exists. With neither, the system's files are left alone.
    if (!run.record.system && !recorded) return;
    const std::string anchor = systemAnchorPath(run.context.user);
    // Asked before the removal, because afterwards there would be no entry left to tell whether
    // one had been taken out. The same goes for anchored below.
    const bool listed = firefoxPolicyHas(kFirefoxPolicyFile, anchor);
    if (!removeFirefoxPolicyCertificate(kFirefoxPolicyFile, anchor, policy, &error)) {
        run.failed(error);
        return;
    }
    if (listed)
        run.done(std::string("removed the local CA from Firefox's policy ") + kFirefoxPolicyFile);
    const bool anchored = isFile(anchor);
    // Comes after the policy step because the policy names this file; if that step fails, the
    // anchor is still there for it.
    if (!removeSystemAnchor(anchor, &error)) {
        run.failed(error);
        return;
    }
    if (anchored) run.done("removed the local CA from the system store");
    // Root's record goes last. Each failure above returns before this, so the next uninstall still
    // finds what there is to undo.
    if (recorded && !removeFile(recordFile)) run.failed("cannot remove " + recordFile);
}

}  // namespace

// Runs the steps in the order they depend on each other: programs, link, certificates, trust,
// unit. system adds the system store and Firefox's policy and needs root, which is checked before
// anything is written.
int installCommand(const SetupContext& context, bool system) {
    std::printf("Installing %s for %s in %s\n", kProcessName, context.user.c_str(),
                context.prefix.c_str());
    if (system && geteuid() != 0) {
        std::fprintf(stderr, "--system changes the system's trust: run it as root (with sudo).\n");
        return 1;
    }
    Run run{context, {}};
    if (!loadRecord(run, false)) return 1;
    // Nothing is written into a folder that failed its check, not even the record.
    const bool ready = prepareFolder(run);
    if (ready && installPrograms(run)) {
        linkSetupProgram(run);
        CaInUse ca;
        // The trust steps need the CA this fills in, so they are skipped when it fails.
        if (installCertificates(run, &ca)) {
            installTrust(run, ca, true);
            if (system) installSystemTrust(run, ca);
        }
        // Comes after the programs and certificates, because it starts or restarts the service
        // that uses them and reads serviceFilesChanged, which those steps set.
        installUnit(run);
    }
    // Saved even after failures, so that uninstall knows about the steps that did succeed.
    if (ready) saveRecord(run);
    int status = finish(run, "Nothing changed: everything was already in place.");
    std::printf("Check the install with: %s doctor\n",
                shellQuoted(context.inPrefix(kSetupProgram)).c_str());
    return status;
}

int uninstallCommand(const SetupContext& context) {
    std::printf("Removing %s from %s\n", kProcessName, context.prefix.c_str());
    Run run{context, {}};
    // Two cases end here. If no record exists there is nothing to uninstall and the status is 0;
    // if one exists but was refused or could not be read, it is 1.
    if (!loadRecord(run, true)) return isFile(recordPath(context)) ? 1 : 0;
    if (needsRoot(run.record, "uninstall")) return 1;
    // The service is stopped before its files go. The trust is undone while the record, which
    // holds the CA's name and the databases, is still in place.
    uninstallUnit(run);
    uninstallTrust(run);
    if (run.failures > 0) {
        // The record stays, so that uninstall can be run again once fixed.
        return finish(run, "");
    }
    // Names known to install, removed through the checked folder itself
    // without following a link.
    std::string error;
    const int folder = openPrivateFolder(context.prefix, &error);
    if (folder < 0) {
        run.failed("refused: " + error);
        return finish(run, "");
    }
    for (const std::string& file : run.record.files) {
        struct stat status;
        // removeFileAt also returns true for a file that was already gone, so the fstatat keeps
        // such a file from being reported and counted as removed.
        if (fstatat(folder, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            removeFileAt(folder, file)) {
            run.done("removed " + file);
        }
    }
    // Only after the listed files, so an uninstall cut short in the loop still has its record.
    removeFileAt(folder, kRecordFile);
    close(folder);
    const std::string link = setupLink(context);
    // The link is removed only if it points into this prefix; one that a later install has
    // redirected stays.
    if (linkTarget(link) == context.inPrefix(kSetupProgram) && removeFile(link))
        run.done("removed " + link);
    // Last, since a folder can be removed only once the files above are out of it.
    removeEmptyFolders(run.record.prefixFolders);
    return finish(run, "Nothing to remove.");
}

// Makes a new pair even if the present one is still good. There is no call to prepareFolder: the
// record has to exist, so loadRecord has already checked the folder.
int renewCommand(const SetupContext& context) {
    std::printf("Renewing the local CA and the listener certificate in %s\n",
                context.prefix.c_str());
    Run run{context, {}};
    if (!loadRecord(run, true)) return 1;
    if (needsRoot(run.record, "renew")) return 1;
    CaInUse ca;
    if (makeNewPair(run, "", &ca)) {
        // Renewing creates no Chromium database; it only updates those that exist.
        installTrust(run, ca, false);
        // Reached only as root when the flag is set, because needsRoot has turned other callers
        // away.
        if (run.record.system) installSystemTrust(run, ca);
        restartForNewCertificate(run);
    }
    // Needed after a failure too, since makeNewPair may have changed the CA's name and a later
    // trust step failed.
    saveRecord(run);
    return finish(run, "");
}

// The user's share of installCommand: certificates and NSS databases, without the programs, the
// link, the system store or the unit. It does not act on serviceFilesChanged, so a service already
// running is not restarted from here.
int userPartsCommand(const SetupContext& context) {
    std::printf("Setting up %s for %s in %s\n", kProcessName, context.user.c_str(),
                context.prefix.c_str());
    Run run{context, {}};
    if (!loadRecord(run, false)) return 1;
    if (!prepareFolder(run)) return finish(run, "");
    CaInUse ca;
    if (installCertificates(run, &ca)) installTrust(run, ca, true);
    saveRecord(run);
    return finish(run, "Nothing changed: everything was already in place.");
}

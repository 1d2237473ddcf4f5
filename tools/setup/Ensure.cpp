// Ensure: per-user setup before each start. See Ensure.h.
#include "tools/setup/Ensure.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "tools/setup/CertificateCheck.h"
#include "tools/setup/Files.h"
#include "tools/setup/Install.h"
#include "tools/setup/LocalCa.h"
#include "tools/setup/TrustStores.h"
#include "tools/setup/UserUnit.h"
#include "util/ServiceIdentity.h"

namespace {

// Adds one line with the file's modification time, size and path. A time of 5 seconds and 7
// nanoseconds and a size of 1200 give "5.000000007 1200 path". A missing file gets a line too, so
// the stamp changes when a file appears or goes away.
void addFileLine(std::string* stamp, const std::string& path) {
    struct stat status;
    // Holds only the numbers, which need about 52 characters at most. The path is appended to the
    // string separately, so its length does not matter here.
    char line[96];
    if (stat(path.c_str(), &status) != 0) {
        *stamp += "missing " + path + "\n";
        return;
    }
    std::snprintf(line, sizeof line, "%lld.%09ld %lld ",
                  static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec,
                  static_cast<long long>(status.st_size));
    *stamp += line + path + "\n";
}

// Everything but the first line (the renewal date): what the files look like now.
std::string filesStamp(const SetupContext& context) {
    // stampMatches compares this text byte for byte, so a change in the order or form of the lines
    // makes the next start run every step once more.
    std::string stamp;
    for (const char* name : {kCaFile, kCertificateFile, kKeyFile, kRecordFile}) {
        addFileLine(&stamp, context.inPrefix(name));
    }
    for (const NssDatabase& db : findNssDatabases(context.home)) {
        // NSS keeps certificates in cert9.db in its SQL format and in cert8.db in the older one.
        // Watching that file notices when a browser or the user changes the trusted certificates.
        addFileLine(&stamp, db.path + (db.sql ? "/cert9.db" : "/cert8.db"));
    }
    return stamp;
}

// True when the stamp says nothing changed and the renewal date is ahead.
bool stampMatches(const SetupContext& context, std::time_t now) {
    // Every doubt ends in false: a stamp that cannot be read, has no line break or no date. The
    // cost is then one full run, never a skipped step.
    std::string stamp;
    if (!readWholeFile(context.inPrefix(kEnsureStampFile), &stamp)) return false;
    long long renewAfter = 0;
    std::size_t firstLine = stamp.find('\n');
    if (firstLine == std::string::npos ||
        std::sscanf(stamp.c_str(), "renew-after %lld", &renewAfter) != 1 || now >= renewAfter) {
        return false;
    }
    return stamp.compare(firstLine + 1, std::string::npos, filesStamp(context)) == 0;
}

// Has to run after userPartsCommand, because it records the files as that run left them.
void writeStamp(const SetupContext& context) {
    PairReport pair =
        checkListenerPair(context.inPrefix(kCaFile), context.inPrefix(kCertificateFile),
                          context.inPrefix(kKeyFile), std::time(nullptr));
    // Without a usable pair no new stamp is written, so the next start does not skip the steps on
    // the strength of this run.
    if (!pair.usable()) return;
    // Moves the date ahead of the expiry by kRenewBeforeDays in seconds; 10 days, for instance,
    // would be 864000.
    const std::time_t renewAfter =
        pair.notAfter - static_cast<std::time_t>(kRenewBeforeDays) * 86400;
    const std::string stamp = "renew-after " + std::to_string(static_cast<long long>(renewAfter)) +
                              "\n" + filesStamp(context);
    bool changed = false;
    std::string error;
    if (!replaceFileIfDifferent(context.inPrefix(kEnsureStampFile), stamp, 0644, &changed,
                                &error)) {
        std::printf("  could not write the stamp (the next start checks everything again): %s\n",
                    error.c_str());
    }
}

}  // namespace

int ensureCommand(const SetupContext& context) {
    if (stampMatches(context, std::time(nullptr))) {
        std::printf("%s for %s: everything in place in %s\n", kProcessName, context.user.c_str(),
                    context.prefix.c_str());
        return 0;
    }
    const int status = userPartsCommand(context);
    // Only a run in which every step worked may let the next start skip them.
    if (status == 0) writeStamp(context);
    return status;
}

// Makes the next ensure run every step. It removes only a regular file, not a link, and only in a
// prefix that passes the private-path rule.
void dropEnsureStamp(const SetupContext& context) {
    const std::string stamp = context.inPrefix(kEnsureStampFile);
    struct stat status;
    const char* reason = nullptr;
    if (lstat(stamp.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        isPrivatePath(context.prefix.c_str(), false, &reason)) {
        removeFile(stamp);
    }
}

int packagedInstallCommand(const SetupContext& context) {
    int status = ensureCommand(context);
    if (!userManagerRunning()) {
        std::printf(
            "No systemd user manager is running for %s: the service starts at your next login, "
            "or start it by hand with %s.\n",
            context.user.c_str(), shellQuoted(context.executable()).c_str());
        return status;
    }
    std::string error;
    // The unit is enabled for every user by the package; a user may have masked or disabled it.
    if (unitEnabledState() != "enabled" && !systemctlUser({"enable", kUnitName}, &error)) {
        std::printf("  FAILED: %s\n", error.c_str());
        // Remembered, but the start below is still tried, since a unit that is not enabled can be
        // started.
        status = 1;
    }
    // A restart makes a running service read a pair ensure has just replaced.
    if (!systemctlUser({unitActiveState() == "active" ? "restart" : "start", kUnitName}, &error)) {
        std::printf("  FAILED: %s\n", error.c_str());
        return 1;
    }
    std::printf("  quillmark.service is running\n");
    return status;
}

int packagedUninstallCommand(const SetupContext& context) {
    int status = 0;
    std::string error;
    // The service is stopped before uninstallCommand runs. A failed stop sets the exit status but
    // does not keep the uninstall from going ahead.
    if (userManagerRunning() && unitActiveState() == "active") {
        if (systemctlUser({"stop", kUnitName}, &error)) {
            std::printf("  stopped quillmark.service\n");
        } else {
            std::printf("  FAILED: %s\n", error.c_str());
            status = 1;
        }
    }
    if (uninstallCommand(context) != 0) status = 1;
    std::printf(
        "The package still starts the service, which sets itself up again, at your next login: "
        "remove the package (apt remove quillmark) or keep it off with "
        "\"systemctl --user mask quillmark.service\".\n");
    return status;
}

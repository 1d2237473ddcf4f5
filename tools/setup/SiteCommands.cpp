// SiteCommands: list, allow, block and revoke sites. See SiteCommands.h.
#include "tools/setup/SiteCommands.h"

#include <cstdio>

#include "SiteApprovals.h"

namespace {

// Carries out one sites action and turns its outcome into an exit status. Listing prints the
// user's file and the administrator's; the other actions first bring the origin to its canonical
// form and then change the user's file alone. Allow and block are rows of one table that share a
// code path, and whatever matches neither row is handled as revoke, so the caller must have
// checked the action name.
constexpr int kFailedStatus = 1;
constexpr int kUsageStatus = 2;

// The actions that list a site as one kind, each with what it prints (the
// origin and the file's path fill the texts).
struct ListAction {
    const char* name;
    // Both functions share this signature, which lets one loop serve either action.
    bool (*change)(const std::string& path, const std::string& origin, const std::string& date,
                   bool* added, std::string* error);
    // Completes the failure message "ORIGIN was not allowed: reason".
    const char* done;
    // This text and the next are printf formats: each must hold exactly two %s, the origin first
    // and the path second.
    const char* changedText;
    const char* alreadyText;
};

constexpr ListAction kListActions[] = {
    {"allow", allowSite, "allowed", "Allowed %s: it may use your card without asking (%s)\n",
     "%s was allowed already (%s)\n"},
    {"block", blockSite, "blocked", "Blocked %s: it is refused the card without asking (%s)\n",
     "%s was blocked already (%s)\n"},
};

// Prints one file's sites under a heading; false when the file is not used.
bool printSites(const char* heading, const SitesFile& file) {
    std::printf("%s (%s):\n", heading, file.path.c_str());
    switch (file.state) {
        // Having no file is a normal state and counts as success, unlike a file that is ignored.
        case SitesFileState::Missing:
            std::printf("  none\n");
            return true;
        case SitesFileState::Unsafe:
        case SitesFileState::Unreadable:
            std::printf("  ignored: %s\n", file.problem.c_str());
            return false;
        case SitesFileState::Read:
            break;
    }
    // Lines without an origin do not count here, so "none" can be followed by notes about ignored
    // lines.
    if (file.sites.empty() && file.blocked.empty()) std::printf("  none\n");
    for (const ApprovedSite& site : file.sites) {
        if (site.date.empty()) {
            std::printf("  %s\n", site.origin.c_str());
        } else {
            // Padding to 50 columns lines up the dates; a longer origin just pushes its date to
            // the right.
            std::printf("  %-50s allowed %s\n", site.origin.c_str(), site.date.c_str());
        }
    }
    for (const ApprovedSite& site : file.blocked) {
        std::printf("  %-50s blocked%s%s\n", site.origin.c_str(), site.date.empty() ? "" : " ",
                    site.date.c_str());
    }
    for (int line : file.ignoredLines) {
        std::printf("  (line %d holds no origin and is ignored)\n", line);
    }
    return true;
}

int listSites(const std::string& userFile) {
    // Both results are stored before they are combined, so a problem with the user's file does not
    // keep the administrator's from being printed.
    const bool userUsed = printSites("Sites you allowed to use your card",
                                     readSitesFile(userFile, SitesFileOwner::User));
    const bool adminUsed = printSites("Sites the administrator allowed for every user",
                                      readSitesFile(kAdminSitesFile, SitesFileOwner::Root));
    return userUsed && adminUsed ? 0 : kFailedStatus;
}

}  // namespace

int sitesCommand(const std::string& action, const std::string& origin) {
    const std::string userFile = userSitesFile();
    // Every action needs the user's file, list included, so this check comes first.
    if (userFile.empty()) {
        std::fprintf(stderr, "quillmark-setup: no home folder: set HOME\n");
        return kUsageStatus;
    }
    if (action == "list") return listSites(userFile);

    std::string canonical;
    // From here on only the canonical text is used, for changes, lookups and messages alike.
    if (!canonicalOrigin(origin, &canonical)) {
        std::fprintf(
            stderr,
            "quillmark-setup: %s is not a web origin: write it as the browser shows the site, "
            "scheme and host and a port if it has one, without a path (https://shop.example, "
            "http://localhost:8080)\n",
            origin.c_str());
        return kUsageStatus;
    }
    std::string error;
    bool changed = false;
    for (const ListAction& row : kListActions) {
        if (action != row.name) continue;
        if (!row.change(userFile, canonical, todayText(), &changed, &error)) {
            std::fprintf(stderr, "quillmark-setup: %s was not %s: %s\n", canonical.c_str(),
                         row.done, error.c_str());
            return kFailedStatus;
        }
        // A site that was already in the wanted state is still a success; just the text differs.
        std::printf(changed ? row.changedText : row.alreadyText, canonical.c_str(),
                    userFile.c_str());
        return 0;
    }
    // Read before the revoke, since afterwards the file no longer shows whether the site was
    // blocked or allowed.
    const bool wasBlocked = isSiteBlocked(readSitesFile(userFile, SitesFileOwner::User), canonical);
    if (!revokeSite(userFile, canonical, &changed, &error)) {
        std::fprintf(stderr, "quillmark-setup: %s was not revoked: %s\n", canonical.c_str(),
                     error.c_str());
        return kFailedStatus;
    }
    // All three formats take one %s, the origin.
    std::printf(!changed ? "%s was not among the sites you allowed or blocked\n"
                : wasBlocked
                    ? "Unblocked %s: the card signing adapter asks again before it uses your card\n"
                    : "Revoked %s: the card signing adapter asks again before it uses your card\n",
                canonical.c_str());
    // Revoking changes the user's file only, so an entry in the administrator's file still applies
    // and the user is told of it.
    const SitesFile admin = readSitesFile(kAdminSitesFile, SitesFileOwner::Root);
    if (isSiteApproved(admin, canonical)) {
        std::printf("The administrator's %s still allows it for every user\n", kAdminSitesFile);
    }
    if (isSiteBlocked(admin, canonical)) {
        std::printf("The administrator's %s still blocks it for every user\n", kAdminSitesFile);
    }
    return 0;
}

// SiteApprovals: the approved-sites files (contracts and format in
// SiteApprovals.h). No state.
#include "SiteApprovals.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "frontend/WebOrigin.h"
#include "platform/Platform.h"
#include "util/FileIO.h"

namespace {

// Written only when the file is first made, ahead of its lines and without a further line break,
// so the text must end in one. It starts with "#", which makes parseLine read it as a comment.
constexpr const char* kNewFileHeader =
    "# Sites allowed to use your card without asking, and blocked sites (see: quillmark-setup "
    "sites)\n";

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "/a/b/sites" gives "/a/b", "/sites" gives "/", and a bare "sites" gives ".", so the answer is
// never empty.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why path cannot be trusted for an owner, or null.
const char* distrust(const std::string& path, SitesFileOwner owner) {
    const bool root = owner == SitesFileOwner::Root;
    const char* reason = nullptr;
    if (!isPrivatePath(path.c_str(), root, &reason)) return reason;
    struct stat status;
    // Root files must pass this ownership test on top of isPrivatePath. lstat judges a symbolic
    // link itself and not its target, and a path that cannot be examined counts as not owned by
    // root.
    if (root && (lstat(path.c_str(), &status) != 0 || status.st_uid != 0)) {
        return "is not owned by root";
    }
    return nullptr;
}

// Checks only the shape, four digits, two and two with dashes between, not the calendar:
// "2024-13-45" passes. The length is tested first, so the fixed positions exist.
bool isDate(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 4 && i != 7 && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

enum class LineKind { Comment, Site, Blocked, Ignored };

constexpr const char* kBlockWord = "block";

// One line of the format; site receives the origin of a Site or Blocked line.
LineKind parseLine(const std::string& line, ApprovedSite* site) {
    // Splits at runs of blanks and tabs. "\r" counts as a blank too, so lines ending in CRLF read
    // the same as others.
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string::npos) break;
        const std::size_t end = line.find_first_of(" \t\r", start);
        words.push_back(
            line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? line.size() : end;
    }
    if (words.empty() || words[0][0] == '#') return LineKind::Comment;
    const bool block = words[0] == kBlockWord;
    if (block) words.erase(words.begin());
    // After an optional "block" there must be an origin and at most one date. A lone "block"
    // leaves no words and is Ignored.
    if (words.empty() || words.size() > 2 || (words.size() == 2 && !isDate(words[1]))) {
        return LineKind::Ignored;
    }
    // An origin is printable ASCII: a NUL would end the text the origin check
    // reads before the end of the word, and any other control character or
    // non-ASCII byte has no place in one either.
    for (const char c : words[0]) {
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
            return LineKind::Ignored;
    }
    // Storing the canonical spelling lets listsOrigin and kindFor compare origins as plain text,
    // however the user typed them.
    if (!canonicalOrigin(words[0], &site->origin)) return LineKind::Ignored;
    site->date = words.size() == 2 ? words[1] : std::string();
    return block ? LineKind::Blocked : LineKind::Site;
}

// Blank lines are kept as empty texts, so line numbers stay right and a rewrite preserves them:
// "a\n\nb" gives "a", "" and "b". A final line break adds no extra line, and a last line without
// one still counts.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The whole file, read through a descriptor that refuses a symbolic link.
bool readTrustedFile(const std::string& path, std::string* text) {
    // Callers put errno into their messages straight after a false answer, so nothing that may
    // change it belongs between the read and the return.
    return readWholeFile(path, text, O_NOFOLLOW);
}

SitesFile parseSitesFile(const std::string& path, const std::string& text) {
    SitesFile file;
    file.path = path;
    file.state = SitesFileState::Read;
    const std::vector<std::string> lines = splitLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A fresh record for each line, so no origin or date carries over from the line before.
        ApprovedSite site;
        switch (parseLine(lines[i], &site)) {
            case LineKind::Site:
                file.sites.push_back(site);
                break;
            case LineKind::Blocked:
                file.blocked.push_back(site);
                break;
            case LineKind::Ignored:
                // Line numbers count from 1, as editors show them.
                file.ignoredLines.push_back(static_cast<int>(i + 1));
                break;
            case LineKind::Comment:
                break;
        }
    }
    return file;
}

// Creates the missing folders of path, each 0700 (what a user's
// configuration folders are made with).
bool makeFolders(const std::string& path, std::string* error) {
    // Starting at 1 skips the leading slash. Each round makes one longer prefix, parents first:
    // "/a/b" makes "/a", then "/a/b".
    std::size_t position = 1;
    while (position <= path.size()) {
        std::size_t end = path.find('/', position);
        if (end == std::string::npos) end = path.size();
        const std::string folder = path.substr(0, end);
        // An empty piece, as in "/a//b", is skipped, and a folder that is already there is no
        // error.
        if (end > position && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot create the folder " + folder + ": " + std::strerror(errno);
            return false;
        }
        position = end + 1;
    }
    return true;
}

// An exclusive lock on the folder of the user's file, for one change.
struct FolderLock {
    // -1 means the lock is not held; users must test it before they change anything.
    int fd = -1;
    explicit FolderLock(const std::string& folder) {
        fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Waits until another holder lets go. The folder is locked because the file itself may not
        // exist yet. The lock is advisory: it holds back only code that takes it too.
        if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~FolderLock() {
        // Closing the descriptor releases the lock.
        if (fd >= 0) close(fd);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
};

// Runs change on the lines of the user's file under the folder lock and
// writes them back when it says so. The file and its folder must pass the
// user's rule; a missing file starts empty.
template <class Change>
bool changeSitesFile(const std::string& path, bool createFolder, Change change,
                     std::string* error) {
    const std::string folder = folderOf(path);
    if (createFolder && !makeFolders(folder, error)) return false;
    struct stat status;
    // Reached without a folder when createFolder is false, as for revokeSite. change is not run,
    // so the caller's flag keeps its initial false.
    if (lstat(folder.c_str(), &status) != 0) return true;  // no folder: nothing listed
    if (const char* reason = distrust(folder, SitesFileOwner::User)) {
        *error = "the folder " + folder + " " + reason;
        return false;
    }
    // Held until the function returns, so reading, changing and writing form one step. Taken any
    // later, two changes at once could both start from the same text and one would be lost.
    const FolderLock lock(folder);
    if (lock.fd < 0) {
        *error = "cannot lock the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    // lstat also finds a symbolic link whose target is missing. Such a link goes on to the checks
    // below and is not taken for a missing file.
    const bool exists = lstat(path.c_str(), &status) == 0;
    if (exists) {
        if (const char* reason = distrust(path, SitesFileOwner::User)) {
            *error = path + " " + reason;
            return false;
        }
        if (!readTrustedFile(path, &text)) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    std::vector<std::string> lines = exists ? splitLines(text) : std::vector<std::string>{};
    // Nothing to change is a success, and the file is left untouched.
    if (!change(lines)) return true;
    std::string out = exists ? std::string() : std::string(kNewFileHeader);
    // Each line gets its line break back, so a file that lacked the last one gains it.
    for (const std::string& line : lines) out += line + "\n";
    if (!replaceWholeFile(path.c_str(), out.data(), out.size(), 0600)) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Compares exact text, so origin must already be in canonicalOrigin's form.
bool listsOrigin(const std::vector<ApprovedSite>& sites, const std::string& origin) {
    for (const ApprovedSite& site : sites) {
        if (site.origin == origin) return true;
    }
    return false;
}

// The kind of line for the canonical origin: Site or Blocked when the line
// approves or blocks it, else Comment (any other line).
LineKind kindFor(const std::string& line, const std::string& origin) {
    // Ignored lines are reported as Comment as well, so a change to one site never drops text the
    // parser could not read.
    ApprovedSite site;
    const LineKind kind = parseLine(line, &site);
    if ((kind == LineKind::Site || kind == LineKind::Blocked) && site.origin == origin) return kind;
    return LineKind::Comment;
}

// Lists the canonical origin as kind (Site or Blocked) in the user's file:
// the lines of the other kind for it go, a line of this kind is added unless
// there is one. changed says whether the file changed.
bool listSite(const std::string& path, const std::string& origin, const std::string& date,
              LineKind kind, bool* changed, std::string* error) {
    // A line written with a malformed date would be Ignored at the next read, and the site would
    // not count as listed.
    assert(isDate(date));
    *changed = false;
    return changeSitesFile(
        path, true,
        [&](std::vector<std::string>& lines) {
            bool listed = false;
            std::vector<std::string> kept;
            for (const std::string& line : lines) {
                const LineKind found = kindFor(line, origin);
                if (found == kind) listed = true;
                if (found == LineKind::Comment || found == kind) kept.push_back(line);
            }
            *changed = kept.size() != lines.size() || !listed;
            if (!listed) {
                kept.push_back((kind == LineKind::Blocked ? std::string(kBlockWord) + " " : "") +
                               origin + " " + date);
            }
            lines.swap(kept);
            return *changed;
        },
        error);
}

}  // namespace

OriginPieces splitOrigin(const std::string& origin) {
    OriginPieces pieces;
    const std::size_t schemeEnd = origin.find("://");
    if (schemeEnd == std::string::npos) {
        pieces.host = origin;
        return pieces;
    }
    pieces.scheme = origin.substr(0, schemeEnd + 3);
    const std::string rest = origin.substr(schemeEnd + 3);
    // An IPv6 host has colons of its own, so the port's colon is searched from the closing bracket
    // on. In "[::1]:8080" the bracket is at 4 and the colon found at 5, giving "[::1]" and
    // ":8080".
    const std::size_t bracket = rest.rfind(']');
    const std::size_t colon = rest.find(':', bracket == std::string::npos ? 0 : bracket);
    pieces.host = rest.substr(0, colon);
    if (colon != std::string::npos) pieces.port = rest.substr(colon);
    return pieces;
}

bool canonicalOrigin(const std::string& text, std::string* canonical) {
    if (!isWebOrigin(text.c_str())) return false;
    const OriginPieces pieces = splitOrigin(text);
    // Cuts off the three characters of "://", which splitOrigin leaves on the scheme.
    const std::string scheme = lowerCase(pieces.scheme.substr(0, pieces.scheme.size() - 3));
    std::string host = lowerCase(pieces.host);
    unsigned long port = 0;
    // Skips the colon. A port of 0 stands for none given.
    if (!pieces.port.empty()) port = std::strtoul(pieces.port.c_str() + 1, nullptr, 10);
    if (host[0] == '[') {
        // One address has many spellings; browsers send the shortest.
        struct in6_addr address;
        char text6[INET6_ADDRSTRLEN];
        const std::string inside = host.substr(1, host.size() - 2);
        // "[0:0:0:0:0:0:0:1]" becomes "[::1]". If the address does not parse, the host stays as it
        // was, in lower case.
        if (inet_pton(AF_INET6, inside.c_str(), &address) == 1 &&
            inet_ntop(AF_INET6, &address, text6, sizeof text6) != nullptr) {
            host = std::string("[") + text6 + "]";
        }
    }
    const unsigned long defaultPort = scheme == "https" ? 443 : 80;
    *canonical = scheme + "://" + host;
    if (port != 0 && port != defaultPort) *canonical += ":" + std::to_string(port);
    return true;
}

// Tries XDG_CONFIG_HOME, then HOME, then the account entry of the effective user. Values that are
// not absolute are passed over, so the result never depends on the working directory. Empty when
// none serves; readSitesFile then answers as for a missing file.
std::string userSitesFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return std::string(config) + "/quillmark/sites";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        // getpwuid answers in storage that a later call may overwrite; the path is copied into the
        // result before returning.
        const struct passwd* account = getpwuid(geteuid());
        home = account != nullptr ? account->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') return std::string();
    return std::string(home) + "/.config/quillmark/sites";
}

SitesFile readSitesFile(const std::string& path, SitesFileOwner owner) {
    SitesFile missing;
    missing.path = path;
    struct stat status;
    if (path.empty() || lstat(path.c_str(), &status) != 0) return missing;
    SitesFile refused = missing;
    // The folder is checked as well as the file, because whoever can write to it can replace the
    // file. The first failure decides unsafePath and the message.
    for (const std::string& checked : {folderOf(path), path}) {
        if (const char* reason = distrust(checked, owner)) {
            refused.state = SitesFileState::Unsafe;
            refused.unsafePath = checked;
            refused.unsafeReason = reason;
            refused.problem = (checked == path ? "" : "its folder ") + checked + " " + reason;
            return refused;
        }
    }
    std::string text;
    if (!readTrustedFile(path, &text)) {
        refused.state = SitesFileState::Unreadable;
        refused.problem = "cannot read " + path + ": " + std::strerror(errno);
        return refused;
    }
    return parseSitesFile(path, text);
}

// A file that is missing, refused or unreadable approves nothing. The blocked list is not
// consulted: a hand-edited file may list an origin in both, so callers must ask isSiteBlocked too.
bool isSiteApproved(const SitesFile& file, const std::string& origin) {
    return file.state == SitesFileState::Read && listsOrigin(file.sites, origin);
}

std::string todayText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[16] = "";
    // The local date takes ten characters and the terminator; the text stays empty when the local
    // time cannot be worked out.
    if (localtime_r(&now, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

bool isSiteBlocked(const SitesFile& file, const std::string& origin) {
    // False also when the file could not be read, so a caller who must tell that from "not
    // blocked" looks at state.
    return file.state == SitesFileState::Read && listsOrigin(file.blocked, origin);
}

bool allowSite(const std::string& path, const std::string& origin, const std::string& date,
               bool* added, std::string* error) {
    // Also lifts a block on the site. added is true as well when an approval was already there and
    // only a block line went.
    return listSite(path, origin, date, LineKind::Site, added, error);
}

bool blockSite(const std::string& path, const std::string& origin, const std::string& date,
               bool* added, std::string* error) {
    // The reverse of allowSite: the site's approval lines go as its block is listed.
    return listSite(path, origin, date, LineKind::Blocked, added, error);
}

// Removes approvals and blocks alike, so the site is back to being unlisted. It creates no folder
// or file. removed is set before the file is written, so it counts only when the call returns
// true.
bool revokeSite(const std::string& path, const std::string& origin, bool* removed,
                std::string* error) {
    *removed = false;
    return changeSitesFile(
        path, false,
        [&](std::vector<std::string>& lines) {
            const std::size_t before = lines.size();
            std::vector<std::string> kept;
            for (const std::string& line : lines) {
                if (kindFor(line, origin) == LineKind::Comment) kept.push_back(line);
            }
            lines.swap(kept);
            *removed = lines.size() != before;
            return *removed;
        },
        error);
}

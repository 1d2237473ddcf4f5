// checkURL: origin allow-list matching for the value store.
//
// A domain list is a ";"-separated list of host patterns: "*" stands for any
// run of non-blank characters, a leading "." for "any host ending in", a
// trailing "." for "any host beginning with", one trailing "/" is ignored.
// Every other character of an entry matches only itself: a page that stores a
// value must not decide what runs against other pages' origins.
//
// Owns vecDomainRegexs (the loaded list, one host pattern per entry) and
// bIsUnlock (the verdict of the last check), both guarded by valueLock
// (value/ValueLock.h), which the value store holds across every
// setUnlockURL .. freeCheckURL sequence.
//
// Entries are matched by value/HostPattern.h in time linear in host and
// entry, so no list can hold the store's lock for long. The bounds on what is
// loaded (origins to kMaxOriginLength, entries to kMaxEntryLength with at most
// kMaxEntryWildcards wildcards, lists to kMaxEntries entries) date from when
// each entry ran as a regular expression; they stay, so that a stored list
// loads the entries it loaded then.
//
// An origin is checked against the front end's origin grammar
// (frontend/WebOrigin.h), so "*" allows every origin a page can have: host
// names with "_", IPv6 addresses in brackets.
#include "value/checkURL.h"

#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/WebOrigin.h"
#include "util/Console.h"
#include "util/Text.h"
#include "value/HostPattern.h"

namespace {

// The loaded list (host patterns, runs of "*" collapsed) and the verdict of
// the last check.
std::vector<std::string> vecDomainRegexs GUARDED_BY(valueLock);
bool bIsUnlock GUARDED_BY(valueLock) = false;

// A host name is at most 253 characters; scheme, "://", an optional "/" and a
// port fit comfortably in the rest.
constexpr std::size_t kMaxOriginLength = 300;
// A pattern longer than the longest host name is not a host pattern.
constexpr std::size_t kMaxEntryLength = 253;
// Two wildcards cover every "*.name", ".name", "name." and ".name." form.
constexpr int kMaxEntryWildcards = 2;
// Lists are a few entries.
constexpr std::size_t kMaxEntries = 64;

bool isPosixSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where the host of an origin starts: after "://", whatever the scheme's case.
std::size_t hostStart(std::string_view origin) {
    const std::size_t separator = origin.find("://");
    return separator == std::string_view::npos ? origin.size() : separator + 3;
}

// An origin the front end accepts, where the host may end in one "/" (as
// "https://e.f/" or "https://e.f/:80"): stored lists have always allowed that
// form, which names the host "e.f/".
bool isWellFormedOrigin(const std::string& origin) {
    if (origin.size() > kMaxOriginLength) return false;
    if (isWebOrigin(origin.c_str())) return true;
    const std::size_t start = hostStart(origin);
    const std::size_t slash = origin.find('/', start);
    if (slash == std::string::npos || slash == start) return false;
    if (slash + 1 != origin.size() && origin[slash + 1] != ':') return false;
    std::string withoutSlash = origin;
    withoutSlash.erase(slash, 1);
    return isWebOrigin(withoutSlash.c_str());
}

// Runs of "*" mean the same as one "*"; collapsing them keeps the wildcard
// count honest.
int collapseWildcards(std::string& entry) {
    std::string collapsed;
    collapsed.reserve(entry.size());
    int wildcards = 0;
    for (char c : entry) {
        if (c == '*') {
            if (!collapsed.empty() && collapsed.back() == '*') continue;
            ++wildcards;
        }
        collapsed += c;
    }
    entry.swap(collapsed);
    return wildcards;
}

// Whether the host matches one loaded entry. The entry's one trailing "/" is
// dropped and the host may end in a "/" of its own ("https://e.f/" names the
// host "e.f/").
bool hostMatchesEntry(std::string_view host, std::string_view entry) {
    if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (matchHostPattern(entry, host)) return true;
    return !host.empty() && host.back() == '/' &&
           matchHostPattern(entry, host.substr(0, host.size() - 1));
}

// "https://host:port" -> "host": the lower-case scheme prefix goes, then the
// port: everything from the first ":" after a bracketed IPv6 address, else
// from the first ":". An upper-case scheme stays in the host text.
// (A well-formed origin holds no second "://" that could be removed.)
std::string originToHost(const std::string& origin) {
    std::string host = origin;
    for (const char* scheme : {"https://", "http://"}) {
        if (host.compare(0, std::strlen(scheme), scheme) == 0) {
            host.erase(0, std::strlen(scheme));
            break;
        }
    }
    const std::size_t bracket =
        !host.empty() && host.front() == '[' ? host.find(']') : std::string::npos;
    const std::size_t colon = host.find(':', bracket == std::string::npos ? 0 : bracket);
    if (colon != std::string::npos) host.erase(colon);
    return host;
}

}  // namespace

void trim(std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size() && isPosixSpace(text[begin])) ++begin;
    std::size_t end = text.size();
    while (end > begin && isPosixSpace(text[end - 1])) --end;
    text = text.substr(begin, end - begin);
}

void setUnlockURL(const char* domainList) {
    bIsUnlock = false;
    // Loading nothing leaves nothing loaded: a list left from an earlier
    // check must never decide for an empty one.
    vecDomainRegexs.clear();
    if (checkNoValue(domainList)) return;
    try {
        printfColorLine("Enable url check list", "");
        std::vector<std::string> pieces;
        const char* start = domainList;
        for (;;) {
            const char* separator = std::strchr(start, ';');
            std::string piece =
                separator != nullptr ? std::string(start, separator) : std::string(start);
            trim(piece);
            if (!piece.empty() && piece.front() == '.') piece.insert(0, "*");
            if (!piece.empty() && piece.back() == '.') piece += '*';
            if (!piece.empty()) pieces.push_back(std::move(piece));
            if (separator == nullptr) break;
            start = separator + 1;
        }

        std::vector<std::string> loaded;
        for (const std::string& piece : pieces) {
            if (loaded.size() == kMaxEntries) {
                printfColorWarningLine("Url check list cut at entries: ",
                                       static_cast<int>(kMaxEntries));
                break;
            }
            if (piece.size() > kMaxEntryLength) {
                printfColorWarningLine("Url check entry ignored, length: ",
                                       static_cast<int>(piece.size()));
                continue;
            }
            std::string pattern = piece;
            if (collapseWildcards(pattern) > kMaxEntryWildcards) {
                printfColorWarningLine("Url check entry ignored: ", piece.c_str());
                continue;
            }
            printfColorLine("Url check list: ", piece.c_str());
            loaded.push_back(std::move(pattern));
        }
        vecDomainRegexs.swap(loaded);
    } catch (const std::exception& error) {
        printfColorWarningLine("setUnlockURL exception: ", error.what());
    }
}

void unlock(const char* origin) {
    if (origin == nullptr) {
        reportNullParameter("domain", "checkURL", __LINE__);
        return;
    }
    try {
        const std::string originText(origin);
        if (!isWellFormedOrigin(originText)) {
            printfColorWarningLine("[Warning] ", "Input domain is not url");
            return;
        }
        if (bIsUnlock || vecDomainRegexs.empty()) return;
        printfColorLine("Unlock original domain input: ", origin);

        const std::string host = originToHost(originText);
        for (const std::string& entry : vecDomainRegexs) {
            if (hostMatchesEntry(host, entry)) {
                bIsUnlock = true;
                break;
            }
        }
    } catch (const std::exception& error) {
        printfColorWarningLine("unlock exception: ", error.what());
    }
}

bool isUrlUnlock() { return bIsUnlock; }

void freeCheckURL() { vecDomainRegexs.clear(); }

bool checkDomain(const char* origin) {
    if (origin == nullptr) {
        reportNullParameter("domain", "checkURL", __LINE__);
        return false;
    }
    bIsUnlock = false;
    unlock(origin);
    return bIsUnlock;
}

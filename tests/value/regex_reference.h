// The allow-list verdict computed the way it was when every entry ran as a
// regular expression (std::regex, ECMAScript, case-insensitive): the second
// opinion that the linear matcher is compared with, in the differential test
// table and in the fuzz target. Nothing of value/checkURL.cpp is used, so a
// fault there cannot hide in both; which origins are well-formed is the front
// end's grammar (frontend/WebOrigin.h), as for the value store.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "frontend/WebOrigin.h"

namespace regexreference {

inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The entries a list loads: trimmed, "." at either end widened with "*",
// runs of "*" collapsed; entries over 253 characters or with more than two
// "*" dropped; at most 64.
inline std::vector<std::string> loadedEntries(const std::string& list) {
    std::vector<std::string> loaded;
    std::size_t start = 0;
    for (;;) {
        const std::size_t separator = list.find(';', start);
        std::string piece = list.substr(
            start, separator == std::string::npos ? std::string::npos : separator - start);
        std::size_t begin = 0;
        std::size_t end = piece.size();
        while (begin < end && isBlank(piece[begin])) ++begin;
        while (end > begin && isBlank(piece[end - 1])) --end;
        piece = piece.substr(begin, end - begin);
        if (!piece.empty() && piece.front() == '.') piece.insert(0, "*");
        if (!piece.empty() && piece.back() == '.') piece += '*';
        if (!piece.empty()) {
            if (loaded.size() == 64) break;
            std::string collapsed;
            int stars = 0;
            for (char c : piece) {
                if (c == '*' && !collapsed.empty() && collapsed.back() == '*') continue;
                stars += c == '*';
                collapsed += c;
            }
            if (piece.size() <= 253 && stars <= 2) loaded.push_back(collapsed);
        }
        if (separator == std::string::npos) break;
        start = separator + 1;
    }
    return loaded;
}

// One entry as an expression: "*" is "\S*", every other expression character
// escaped.
inline std::string entryExpression(const std::string& entry) {
    std::string expression;
    for (char c : entry) {
        if (c == '*') {
            expression += "\\S*";
        } else {
            if (std::strchr("^$\\.+?()[]{}|/", c) != nullptr) expression += '\\';
            expression += c;
        }
    }
    return expression;
}

// Whether the whole host matches one host pattern ("*" any run of non-blank
// characters) as its expression does, case-insensitive.
inline bool patternMatches(const std::string& pattern, const std::string& host) {
    const std::regex compiled(entryExpression(pattern), std::regex::ECMAScript | std::regex::icase);
    return std::regex_match(host, compiled);
}

// Whether the front end accepts origin, or origin with one "/" that ends
// its host taken out ("https://e.f/", "https://e.f/:80").
inline bool isWellFormed(const std::string& origin) {
    if (origin.size() > 300) return false;
    static const std::regex hostSlash("^([a-z]+://[^/]+)/(:[^/]*)?$",
                                      std::regex::ECMAScript | std::regex::icase);
    std::smatch parts;
    if (isWebOrigin(origin.c_str())) return true;
    return std::regex_match(origin, parts, hostSlash) &&
           isWebOrigin((parts[1].str() + parts[2].str()).c_str());
}

// The verdict for origin against list: the origin must be well-formed; its
// host (lower-case scheme removed, then a bracketed IPv6 address kept whole
// or everything from the first ":" removed) must match the combined
// expression of the loaded entries.
inline bool verdict(const std::string& list, const std::string& origin) {
    if (!isWellFormed(origin)) return false;
    const std::vector<std::string> entries = loadedEntries(list);
    if (entries.empty()) return false;
    std::string combined;
    for (const std::string& entry : entries) {
        combined += '(';
        combined += entryExpression(entry);
        if (combined.size() >= 2 && combined.compare(combined.size() - 2, 2, "\\/") == 0) {
            combined.erase(combined.size() - 2);
        }
        combined += "\\/?)|";
    }
    combined.pop_back();
    static const std::regex scheme("https?:\\/\\/", std::regex::ECMAScript);
    std::string host = std::regex_replace(origin, scheme, "");
    static const std::regex ipv6("^\\[[^\\]]*\\]", std::regex::ECMAScript);
    std::smatch address;
    if (std::regex_search(host, address, ipv6)) {
        host = address.str();
    } else {
        const std::size_t colon = host.find(':');
        if (colon != std::string::npos) host.erase(colon);
    }
    try {
        return std::regex_match(host,
                                std::regex(combined, std::regex::ECMAScript | std::regex::icase));
    } catch (const std::regex_error&) {
        return false;
    }
}

}  // namespace regexreference

// DialogText: the dialogs' site lines and signed-content lines (contracts in
// DialogText.h). No state: the Public Suffix List context is libpsl's
// built-in one, or the system's newer list loaded for one call.
#include "DialogText.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <libpsl.h>

#include "SiteApprovals.h"
#include "util/Utf8.h"

namespace {

const char kEllipsis[] = "\xE2\x80\xA6";    // U+2026
const char kWordJoiner[] = "\xE2\x81\xA0";  // U+2060

// How much of a fingerprint or digest is shown.
constexpr std::size_t kFingerprintBytes = 8;
// Data longer than this is never shown as text.
constexpr std::size_t kTextDataLimit = 4096;

bool isIpAddress(const std::string& host) {
    if (!host.empty() && host[0] == '[') return true;
    unsigned char address[sizeof(struct in_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1;
}

bool isLocalhost(const std::string& host) {
    const std::string suffix = ".localhost";
    return host == "localhost" ||
           (host.size() > suffix.size() &&
            host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// The eTLD+1 of host, or empty when it has none.
std::string registrableDomain(const std::string& host) {
    psl_ctx_t* latest = psl_latest(nullptr);
    const psl_ctx_t* context = latest != nullptr ? latest : psl_builtin();
    std::string domain;
    if (context != nullptr) {
        const char* found = psl_registrable_domain(context, host.c_str());
        if (found != nullptr) domain = found;
    }
    psl_free(latest);
    return domain;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last width characters of text (bytes of ASCII; a cut never splits a
// UTF-8 sequence).
std::string tail(const std::string& text, std::size_t width) {
    if (text.size() <= width) return text;
    std::size_t start = text.size() - width;
    while (start < text.size() && isContinuationByte(text[start])) ++start;
    return text.substr(start);
}

// text cut from the left to width characters, the ellipsis counting as one.
std::string elideLeft(const std::string& text, std::size_t width) {
    if (text.size() <= width) return text;
    return kEllipsis + tail(text, width - 1);
}

// Decodes one UTF-8 character at text[at]; false for an invalid sequence
// (overlong, surrogate, beyond U+10FFFF or cut short).
bool decodeUtf8(const unsigned char* text, std::size_t size, std::size_t& at, unsigned int& code) {
    const std::size_t length = utf8SequenceLength(text + at, size - at);
    if (length == 0) return false;
    code = utf8CodePoint(text + at, length);
    at += length;
    return true;
}

// Characters that would hide, reorder or break the text they are shown in.
// The line and direction controls are the console's (util/Utf8.h); a dialog
// also names the invisible ones.
bool isHiddenCharacter(unsigned int code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0xAD ||
           isLineOrDirectionControl(code) || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF ||
           (code >= 0xFFF9 && code <= 0xFFFB);
}

// Text that is shown as text: UTF-8 whose only control characters are
// tabs and line ends.
bool isShowableText(const unsigned char* data, std::size_t size) {
    if (size == 0 || size > kTextDataLimit) return false;
    std::size_t at = 0;
    while (at < size) {
        unsigned int code = 0;
        if (!decodeUtf8(data, size, at, code)) return false;
        if ((code < 0x20 && code != '\t' && code != '\n' && code != '\r') || code == 0x7F) {
            return false;
        }
    }
    return true;
}

void appendEscaped(std::string& out, unsigned int code, const unsigned char* start,
                   std::size_t length) {
    if (code == '\n') {
        out += "\\n";
    } else if (code == '\t') {
        out += "\\t";
    } else if (code == '\r') {
        out += "\\r";
    } else if (code == '\\') {
        out += "\\\\";
    } else if (isHiddenCharacter(code)) {
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\u{%04X}", code);
        out += escaped;
    } else {
        out.append(reinterpret_cast<const char*>(start), length);
    }
}

std::string hexBytes(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0 && i % 2 == 0) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string sizeAndFingerprint(const unsigned char* data, std::size_t size) {
    unsigned char digest[32];
    std::string text = std::to_string(size) + (size == 1 ? " byte" : " bytes");
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, data, size, digest) == 0) {
        text +=
            std::string(", SHA-256 fingerprint ") + hexBytes(digest, kFingerprintBytes) + kEllipsis;
    }
    return text;
}

}  // namespace

SiteLines siteLines(const std::string& origin) {
    const OriginPieces parts = splitOrigin(origin);
    SiteLines lines;
    if (!isIpAddress(parts.host) && !isLocalhost(parts.host)) {
        lines.domain = elideLeft(registrableDomain(parts.host), kSiteLineWidth);
    }
    const std::size_t frame = parts.scheme.size() + parts.port.size();
    if (origin.size() <= kSiteLineWidth || frame + 2 > kSiteLineWidth) {
        lines.origin = origin;
    } else {
        lines.origin = parts.scheme + elideLeft(parts.host, kSiteLineWidth - frame) + parts.port;
    }
    return lines;
}

std::string siteBlock(const std::string& origin) {
    const SiteLines lines = siteLines(origin);
    const std::string plain =
        lines.domain.empty() ? lines.origin : lines.domain + "\n" + lines.origin;
    std::string joined;
    std::size_t i = 0;
    while (i < plain.size()) {
        const bool ellipsis = plain.compare(i, sizeof kEllipsis - 1, kEllipsis) == 0;
        const std::size_t length = ellipsis ? sizeof kEllipsis - 1 : 1;
        joined.append(plain, i, length);
        if (ellipsis || plain[i] == '-' || plain[i] == '/' || plain[i] == ':')
            joined += kWordJoiner;
        i += length;
    }
    return joined;
}

bool isTrustworthyOrigin(const std::string& origin) {
    const OriginPieces parts = splitOrigin(origin);
    if (parts.scheme == "https://") return true;
    if (parts.scheme != "http://") return false;
    if (isLocalhost(parts.host) || parts.host == "[::1]") return true;
    unsigned char address[sizeof(struct in_addr)];
    return inet_pton(AF_INET, parts.host.c_str(), address) == 1 && address[0] == 127;
}

std::string signedDataText(const unsigned char* data, std::size_t size) {
    if (!isShowableText(data, size)) return sizeAndFingerprint(data, size);
    std::string text = "\xE2\x80\x9C";  // U+201C
    std::size_t at = 0;
    std::size_t shown = 0;
    while (at < size && shown < kShownTextLength) {
        const std::size_t start = at;
        unsigned int code = 0;
        decodeUtf8(data, size, at, code);
        appendEscaped(text, code, data + start, at - start);
        ++shown;
    }
    if (at < size) text += kEllipsis;
    text += "\xE2\x80\x9D";  // U+201D
    if (at < size) text += " (" + sizeAndFingerprint(data, size) + ")";
    return text;
}

std::string signedDigestText(const char* hashName, const unsigned char* digest, std::size_t size) {
    const std::size_t shown = size < kFingerprintBytes ? size : kFingerprintBytes;
    return std::string("a ") + hashName + " digest starting " + hexBytes(digest, shown) +
           (shown < size ? kEllipsis : "");
}

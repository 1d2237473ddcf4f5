// DialogText: how the card signing adapter's dialogs name a site and what is
// signed. A site is shown as browsers show it in security prompts: its
// registrable domain (the Public Suffix List's eTLD+1, through libpsl) on a
// line of its own, then the whole origin, cut from the left when it is long,
// with its scheme and any non-default port always in sight. Both lines are
// bounded (kSiteLineWidth characters), so a long host can neither push the
// domain that matters out of sight nor the dialog's buttons off the screen.
// Pure functions, no state; any thread.
#pragma once

#include <cstddef>
#include <string>

// The widest a line naming a site may be, in characters.
constexpr std::size_t kSiteLineWidth = 60;

struct SiteLines {
    // The registrable domain ("attacker.example"); empty for an IP address,
    // localhost and a host that has none (a public suffix itself).
    std::string domain;
    // The canonical origin, or "https://…aaaa.attacker.example:8443" when it
    // is wider than kSiteLineWidth.
    std::string origin;
};

// The lines for a canonical origin (SiteApprovals.h canonicalOrigin).
SiteLines siteLines(const std::string& origin);

// The lines joined for a dialog: the domain line (when there is one) and the
// origin line, with a word joiner after every character a text layout may
// break a line at ("-", "/", ":", "…"), so no host is ever split.
std::string siteBlock(const std::string& origin);

// Whether the origin's pages travel encrypted or stay on this machine: https,
// or http to localhost (and its subdomains) or a loopback address.
bool isTrustworthyOrigin(const std::string& origin);

// What the PIN dialog says is signed. Data that is short UTF-8 text is
// quoted, escaped (control, bidirectional and invisible characters as
// \u{...}) and cut with an ellipsis after kShownTextLength characters; any
// other data is given by its size and the start of its SHA-256 fingerprint.
// A digest is given by its own first bytes.
constexpr std::size_t kShownTextLength = 200;
std::string signedDataText(const unsigned char* data, std::size_t size);
std::string signedDigestText(const char* hashName, const unsigned char* digest, std::size_t size);

// SiteApprovals: the web sites a user has allowed to use their card, as the
// card signing adapter checks them and quillmark-setup manages them. One
// format, read, matched and written only here:
//
//   # a comment
//   https://shop.example 2026-12-16
//   http://127.0.0.1:8080
//   block https://pushy.example 2026-12-17
//
// one origin a line, optionally followed by the date it was approved
// (YYYY-MM-DD); blank lines and lines starting with "#" are comments. A line
// that starts with the word "block" blocks the origin after it (again with an
// optional date): the site is refused without a dialog, even where it is
// also approved. A line that holds anything else is ignored, and kept as it
// is when the file is rewritten (so a reader that knows no blocks ignores a
// block line rather than approving anything). Origins are compared in their
// canonical form (canonicalOrigin).
//
// Two files hold approvals:
//   - the user's own, $XDG_CONFIG_HOME/quillmark/sites (default
//     ~/.config/quillmark/sites): trusted when it and its folder are real
//     (no symbolic link), the user's and not writable by group or others;
//     written atomically, created 0600 in a folder made 0700;
//   - the administrator's, /etc/quillmark/sites, approving its origins for
//     every user: trusted when it and its folder are real, owned by root and
//     not writable by group or others.
// A file that fails its rule is not read at all.
//
// Prints nothing: callers report. Keeps no state; any thread. Writers of the
// user's file hold an exclusive lock on its folder while they read, change
// and replace it, so two writers never lose each other's change.
#pragma once

#include <string>
#include <vector>

// The administrator's file.
constexpr const char* kAdminSitesFile = "/etc/quillmark/sites";

// The canonical form of a web origin: "http" or "https", "://", the host in
// lower case and ":port" unless the port is the scheme's default (80, 443),
// which browsers leave out of an Origin header as well. False when text is
// no web origin of the form http(s)://host[:port] (no path, no trailing "/").
bool canonicalOrigin(const std::string& text, std::string* canonical);

// An origin's pieces as written: the scheme with "://" ("https://"), the host
// ("shop.example", "[::1]") and the port with its ":" (":8443", or empty).
// The port follows the last ":" after a bracketed address, else the first.
// Checks nothing: meant for a text canonicalOrigin accepted or made (a text
// without "://" is all host).
struct OriginPieces {
    std::string scheme;
    std::string host;
    std::string port;
};
OriginPieces splitOrigin(const std::string& origin);

// The user's file: $XDG_CONFIG_HOME/quillmark/sites when XDG_CONFIG_HOME is
// an absolute path, else <home>/.config/quillmark/sites with the home folder
// from HOME or the user database. Empty when there is no home folder.
std::string userSitesFile();

enum class SitesFileOwner { User, Root };

enum class SitesFileState {
    Missing,     // no such file: nothing approved
    Read,        // read and trusted
    Unsafe,      // the file or its folder fails its rule: ignored
    Unreadable,  // it exists but could not be read: ignored
};

// One approved or blocked site.
struct ApprovedSite {
    std::string origin;  // canonical
    std::string date;    // YYYY-MM-DD, or empty when the line gives none
};

struct SitesFile {
    std::string path;
    SitesFileState state = SitesFileState::Missing;
    std::string problem;                // why Unsafe or Unreadable, in words
    std::string unsafePath;             // Unsafe: the file or folder that fails the rule
    std::string unsafeReason;           // Unsafe: how ("is writable by group or others", ...)
    std::vector<ApprovedSite> sites;    // approved, in file order
    std::vector<ApprovedSite> blocked;  // blocked, in file order
    std::vector<int> ignoredLines;      // 1-based numbers of lines that hold no origin
};

// Reads the file at path under the rule of its owner.
SitesFile readSitesFile(const std::string& path, SitesFileOwner owner);

// Whether the canonical origin is among the file's sites (only a Read file
// approves anything).
bool isSiteApproved(const SitesFile& file, const std::string& origin);

// Whether the canonical origin is blocked by the file (only a Read file
// blocks anything).
bool isSiteBlocked(const SitesFile& file, const std::string& origin);

// Today's local date as YYYY-MM-DD.
std::string todayText();

// Adds the canonical origin with the date to the user's file at path and
// takes away any block of it, keeping every other line; creates the folder
// (0700) and the file (0600) when missing. added is false when the origin was
// approved already and not blocked (the file is then left as it is). False
// with a reason when the file cannot be trusted or written.
bool allowSite(const std::string& path, const std::string& origin, const std::string& date,
               bool* added, std::string* error);

// Blocks the canonical origin in the user's file at path (a block line with
// the date) and takes away its approval, as allowSite does the other way
// round. added is false when it was blocked already and not approved.
bool blockSite(const std::string& path, const std::string& origin, const std::string& date,
               bool* added, std::string* error);

// Removes every line of the canonical origin, approving or blocking, from the
// user's file at path, keeping every other line. removed is false when it was
// not listed.
bool revokeSite(const std::string& path, const std::string& origin, bool* removed,
                std::string* error);

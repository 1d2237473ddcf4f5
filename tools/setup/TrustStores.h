// TrustStores: the user's NSS certificate databases that browsers read, and
// the local CA's entry in them, through certutil (libnss3-tools).
//
// Databases: every folder NssLocations names (Chromium's and its kin's,
// native, snap and Flatpak, and every Firefox profile) that holds a
// certificate database. Debian's firefox-esr uses Firefox's folders; its own
// ".../mozilla/firefox-esr" folder holds only crash reports, so nothing there
// is touched.
//
// The CA is added with the trust "C,,": a CA trusted to identify TLS
// servers, and for nothing else. Keeps no state; single-threaded callers.
#pragma once

#include <string>
#include <vector>

struct NssDatabase {
    std::string path;   // the folder
    std::string owner;  // the browser, as NssLocations names it
    bool sql = true;    // cert9.db (false: the old cert8.db format)

    // The database argument of certutil ("sql:/path").
    std::string spec() const { return (sql ? "sql:" : "dbm:") + path; }
};

// Every database of the user that exists now, Chromium's first.
std::vector<NssDatabase> findNssDatabases(const std::string& home);

// Chromium's default database, created by the installer when the user has
// no Chromium database yet.
std::string chromiumDefaultDatabase(const std::string& home);

// An empty database (no password) at path; the folders it had to create are
// appended to createdFolders, outermost first.
bool createNssDatabase(const std::string& path, std::vector<std::string>* createdFolders,
                       std::string* error);

enum class CaTrust {
    Trusted,     // present under the nickname, the same certificate, trusted for TLS
    Missing,     // no certificate under the nickname
    Untrusted,   // present, but another certificate or without TLS trust
    Unreadable,  // certutil missing or the database cannot be opened
};

// The CA's state in db; detail says why when it is not Trusted.
CaTrust caTrustIn(const NssDatabase& db, const std::string& nickname, const std::string& caPem,
                  std::string* detail);

// The nicknames in db that start with prefix, other than keep: local CAs of
// earlier installs that a browser still trusts.
std::vector<std::string> otherNicknames(const NssDatabase& db, const std::string& prefix,
                                        const std::string& keep);

bool addCaTo(const NssDatabase& db, const std::string& nickname, const std::string& caPath,
             std::string* error);
bool removeCaFrom(const NssDatabase& db, const std::string& nickname, std::string* error);

// True when db lists no certificate and no key (what a database the installer
// created holds once the CA is gone again).
bool nssDatabaseIsEmpty(const NssDatabase& db);
// Removes the database's files (and nothing else in its folder).
void removeNssDatabaseFiles(const NssDatabase& db);

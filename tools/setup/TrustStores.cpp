// TrustStores: NSS databases found on disk, certutil for everything else.
#include "tools/setup/TrustStores.h"

#include "tools/setup/Files.h"
#include "tools/setup/NssLocations.h"
#include "tools/setup/RunProgram.h"

namespace {

constexpr const char* kCertutil = "certutil";

// The database in folder, if there is one.
bool databaseIn(const std::string& folder, const std::string& owner, NssDatabase* out) {
    if (isFile(folder + "/cert9.db")) {
        *out = {folder, owner, true};
        return true;
    }
    if (isFile(folder + "/cert8.db")) {
        *out = {folder, owner, false};
        return true;
    }
    return false;
}

ProgramResult certutil(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kCertutil);
    return runProgram(arguments);
}

// The PEM body (Base64 without line breaks) of the first certificate in text.
std::string pemBody(const std::string& text) {
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    std::size_t from = text.find(begin);
    std::size_t to = text.find(end);
    if (from == std::string::npos || to == std::string::npos || to < from) return "";
    std::string body;
    for (std::size_t i = from + begin.size(); i < to; ++i) {
        char c = text[i];
        if (c != '\n' && c != '\r' && c != ' ') body += c;
    }
    return body;
}

// The trust attributes certutil's listing shows for nickname ("C,,"), or
// "" when it lists no such nickname.
std::string listedTrust(const std::string& listing, const std::string& nickname) {
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        if (line.size() <= nickname.size() || line.compare(0, nickname.size(), nickname) != 0 ||
            line[nickname.size()] != ' ') {
            continue;
        }
        std::size_t last = line.find_last_not_of(' ');
        std::size_t first = line.find_last_of(' ', last);
        return line.substr(first + 1, last - first);
    }
    return "";
}

}  // namespace

std::vector<NssDatabase> findNssDatabases(const std::string& home) {
    std::vector<NssDatabase> found;
    NssDatabase db;
    for (const NssLocation& location : nssLocations(home)) {
        if (databaseIn(location.folder, location.owner, &db)) found.push_back(db);
    }
    return found;
}

std::string chromiumDefaultDatabase(const std::string& home) {
    return home + "/.local/share/pki/nssdb";
}

bool createNssDatabase(const std::string& path, std::vector<std::string>* createdFolders,
                       std::string* error) {
    if (!makeFolders(path, 0700, createdFolders, error)) return false;
    ProgramResult result = certutil({"-N", "--empty-password", "-d", "sql:" + path});
    if (!result.succeeded()) {
        *error = "certutil could not create " + path + ": " + programFailure(result);
        return false;
    }
    return true;
}

CaTrust caTrustIn(const NssDatabase& db, const std::string& nickname, const std::string& caPem,
                  std::string* detail) {
    ProgramResult listing = certutil({"-L", "-d", db.spec()});
    if (!listing.succeeded()) {
        *detail = listing.started ? "certutil cannot read the database: " + programFailure(listing)
                                  : "certutil is not installed (Debian package libnss3-tools)";
        return CaTrust::Unreadable;
    }
    std::string trust = listedTrust(listing.output, nickname);
    if (trust.empty()) {
        *detail = "the local CA is not in this database";
        return CaTrust::Missing;
    }
    ProgramResult entry = certutil({"-L", "-d", db.spec(), "-n", nickname, "-a"});
    if (!entry.succeeded() || pemBody(entry.output) != pemBody(caPem)) {
        *detail = "\"" + nickname + "\" in this database is another certificate";
        return CaTrust::Untrusted;
    }
    if (trust.substr(0, trust.find(',')).find('C') == std::string::npos) {
        *detail = "the local CA is there but not trusted for websites (trust \"" + trust + "\")";
        return CaTrust::Untrusted;
    }
    *detail = "the local CA is trusted for websites (trust \"" + trust + "\")";
    return CaTrust::Trusted;
}

std::vector<std::string> otherNicknames(const NssDatabase& db, const std::string& prefix,
                                        const std::string& keep) {
    std::vector<std::string> found;
    ProgramResult listing = certutil({"-L", "-d", db.spec()});
    if (!listing.succeeded()) return found;
    std::size_t start = 0;
    while (start < listing.output.size()) {
        std::size_t end = listing.output.find('\n', start);
        if (end == std::string::npos) end = listing.output.size();
        const std::string line = listing.output.substr(start, end - start);
        start = end + 1;
        // "nickname   trust": the trust attributes are the last word.
        std::size_t last = line.find_last_not_of(' ');
        if (line.compare(0, prefix.size(), prefix) != 0 || last == std::string::npos) continue;
        std::size_t space = line.find_last_of(' ', last);
        std::size_t nicknameEnd = line.find_last_not_of(' ', space);
        if (space == std::string::npos || nicknameEnd == std::string::npos) continue;
        const std::string nickname = line.substr(0, nicknameEnd + 1);
        if (nickname != keep) found.push_back(nickname);
    }
    return found;
}

bool addCaTo(const NssDatabase& db, const std::string& nickname, const std::string& caPath,
             std::string* error) {
    ProgramResult result =
        certutil({"-A", "-d", db.spec(), "-n", nickname, "-t", "C,,", "-i", caPath});
    if (!result.succeeded()) {
        *error = "certutil could not add the CA to " + db.path + ": " + programFailure(result);
        return false;
    }
    return true;
}

bool removeCaFrom(const NssDatabase& db, const std::string& nickname, std::string* error) {
    ProgramResult result = certutil({"-D", "-d", db.spec(), "-n", nickname});
    if (!result.succeeded()) {
        *error = "certutil could not remove the CA from " + db.path + ": " + programFailure(result);
        return false;
    }
    return true;
}

bool nssDatabaseIsEmpty(const NssDatabase& db) {
    ProgramResult certificates = certutil({"-L", "-d", db.spec()});
    if (!certificates.succeeded()) return false;
    // The listing is a two-line header and one line per certificate.
    std::size_t lines = 0;
    for (std::size_t start = 0; start < certificates.output.size();) {
        std::size_t end = certificates.output.find('\n', start);
        if (end == std::string::npos) end = certificates.output.size();
        if (certificates.output.find_first_not_of(' ', start) < end) ++lines;
        start = end + 1;
    }
    ProgramResult keys = certutil({"-K", "-d", db.spec()});
    // certutil -K fails with "no keys found" on a database without keys.
    return lines <= 2 && !keys.succeeded() &&
           keys.output.find("no keys found") != std::string::npos;
}

void removeNssDatabaseFiles(const NssDatabase& db) {
    const std::vector<std::string> files =
        db.sql ? std::vector<std::string>{"cert9.db", "key4.db", "pkcs11.txt"}
               : std::vector<std::string>{"cert8.db", "key3.db", "secmod.db"};
    for (const std::string& name : files) removeFile(db.path + "/" + name);
}

// SystemTrust: with `install --system`, run as root, the local CA also goes
// into the system's CA store (update-ca-certificates, read by OpenSSL and
// GnuTLS programs) and into Firefox's enterprise policy
// (Certificates.Install in /etc/firefox/policies/policies.json, the file
// Debian's firefox-esr reads), merged with whatever the policy file already
// says. Removal reads the policy file as it is then and takes out our entry,
// and the containers install made for it when they are empty; nothing else in
// the file changes. What install did is kept in a record of its own under
// kSystemRecordFolder, where only root writes: the record in the user's
// install folder says only that a system install was made, since its owner
// could write anything into it. Keeps no state; single-threaded callers.
#pragma once

#include <string>
#include <vector>

constexpr const char* kSystemAnchorFolder = "/usr/local/share/ca-certificates";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kFirefoxPolicyFile = "/etc/firefox/policies/policies.json";
constexpr const char* kSystemRecordFolder = "/var/lib/quillmark";

// Where the CA of user goes in the system store. The user name is reduced to
// letters, digits, ".", "_" and "-", so it can only name a file in that folder.
std::string systemAnchorPath(const std::string& user);

// Writes the anchor (0644) and runs update-ca-certificates when it changed.
bool installSystemAnchor(const std::string& path, const std::string& caPem, bool* changed,
                         std::string* error);
// Removes the anchor and runs update-ca-certificates.
bool removeSystemAnchor(const std::string& path, std::string* error);
// True when the anchor holds caPem and the system bundle contains it.
bool systemAnchorTrusted(const std::string& path, const std::string& caPem, std::string* detail);

// What adding the policy entry changed, kept in the system record so that
// removal can undo exactly that.
struct PolicyRecord {
    bool added = false;                       // the entry is ours to remove
    bool hadFile = false;                     // the file existed before
    bool madePolicies = false;                // install added "policies",
    bool madeCertificates = false;            // "policies.Certificates"
    bool madeInstall = false;                 // and "...Certificates.Install"
    std::vector<std::string> createdFolders;  // folders made for it
};

// The system record of user's install, beside the anchor's name.
std::string systemRecordPath(const std::string& user);
// Reads it. False with an empty error when there is none, with a reason when
// it cannot be trusted (not root's, writable by others, a link) or read.
bool readSystemRecord(const std::string& path, PolicyRecord* out, std::string* error);
// Writes it (0644 in a 0755 folder, both root's).
bool saveSystemRecord(const std::string& path, const PolicyRecord& record, std::string* error);

// False with a reason when the policy file exists but cannot be merged with.
bool firefoxPolicyUsable(const std::string& policyFile, std::string* error);
bool addFirefoxPolicyCertificate(const std::string& policyFile, const std::string& certificatePath,
                                 PolicyRecord* record, bool* changed, std::string* error);
bool removeFirefoxPolicyCertificate(const std::string& policyFile,
                                    const std::string& certificatePath, const PolicyRecord& record,
                                    std::string* error);
bool firefoxPolicyHas(const std::string& policyFile, const std::string& certificatePath);

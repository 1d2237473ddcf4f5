// SystemTrust: with `install --system`, run as root, the local CA also goes
// into the system's CA store (update-ca-certificates, read by OpenSSL and
// GnuTLS programs) and into Firefox's enterprise policy
// (Certificates.Install in /etc/firefox/policies/policies.json, the file
// Debian's firefox-esr reads), merged with whatever the policy file already
// says. Removal takes out exactly what was added; a policy file that existed
// before gets its original text back when nothing else in it changed since.
// Keeps no state; single-threaded callers.
#pragma once

#include <string>
#include <vector>

constexpr const char* kSystemAnchorFolder = "/usr/local/share/ca-certificates";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kFirefoxPolicyFile = "/etc/firefox/policies/policies.json";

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

// What adding the policy entry changed, kept in the install record so that
// removal can undo exactly that.
struct PolicyRecord {
    bool added = false;                       // the entry is ours to remove
    bool hadFile = false;                     // the file existed before
    std::string originalText;                 // its text then
    std::vector<std::string> createdFolders;  // folders made for it
};

// False with a reason when the policy file exists but cannot be merged with.
bool firefoxPolicyUsable(const std::string& policyFile, std::string* error);
bool addFirefoxPolicyCertificate(const std::string& policyFile, const std::string& certificatePath,
                                 PolicyRecord* record, bool* changed, std::string* error);
bool removeFirefoxPolicyCertificate(const std::string& policyFile, const std::string& certificatePath,
                                    const PolicyRecord& record, std::string* error);
bool firefoxPolicyHas(const std::string& policyFile, const std::string& certificatePath);

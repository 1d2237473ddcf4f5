// SystemTrust: the system store and Firefox's policy file. See SystemTrust.h.
#include "tools/setup/SystemTrust.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/Platform.h"

#include "tools/setup/Files.h"
#include "tools/setup/RunProgram.h"

namespace {

// Keeps the order of the administrator's keys when the file is written back.
using Json = nlohmann::ordered_json;

// Puts a CA certificate into the system store and into a Firefox policy file, and takes it out
// again. The store side writes or removes one anchor file and then has update-ca-certificates
// rebuild the bundle, with up to 600 seconds for it. The policy side goes through readPolicy,
// edits the JSON in memory and writes it back, so a refused edit leaves the file as it was. Adding
// fills a PolicyRecord with what had to be created; saved and read back as the system record, it
// tells removal which containers, folders and file may go.
bool updateCaCertificates(std::string* error) {
    ProgramResult result = runProgram({"update-ca-certificates"}, 600);
    if (!result.succeeded()) {
        *error = "update-ca-certificates failed: " + programFailure(result);
        return false;
    }
    return true;
}

// Maps each other byte to "_" and keeps the result from being empty or starting with a dot: "a/b"
// becomes "a_b", ".x" becomes "_.x" and "" becomes "_".
std::string safeUserName(const std::string& user) {
    std::string safe;
    for (char c : user) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
        safe += keep ? c : '_';
    }
    if (safe.empty() || safe[0] == '.') safe = "_" + safe;
    return safe;
}

// On true, policy is an object whose "policies", if present, is an object too, so callers can
// index it without a type error. On false, error names the file and the reason.
bool readPolicy(const std::string& policyFile, Json* policy, bool* exists, std::string* error) {
    struct stat link;
    // Written back through a rename, a link would be replaced by a file: the
    // administrator's choice to keep the policy elsewhere is refused instead.
    if (lstat(policyFile.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        *error = policyFile +
                 " is a symbolic link; it was left unchanged (make it a regular file to let "
                 "quillmark-setup add the local CA to it)";
        return false;
    }
    std::string text;
    *exists = readWholeFile(policyFile, &text);
    // A missing file counts as an empty policy; exists tells callers the difference.
    if (!*exists) {
        *policy = Json::object();
        return true;
    }
    std::string reason;
    // The limits are checked on the raw text, before the parser works on it.
    if (!jsonWithinLimits(text, &reason)) {
        *error = policyFile + " " + reason + "; it was left unchanged";
        return false;
    }
    try {
        *policy = Json::parse(text);
    } catch (const Json::parse_error& failure) {
        *error = policyFile + " is not valid JSON (" + failure.what() + "); it was left unchanged";
        return false;
    }
    if (!policy->is_object() ||
        (policy->contains("policies") && !(*policy)["policies"].is_object())) {
        *error = policyFile + " does not hold a policies object; it was left unchanged";
        return false;
    }
    return true;
}

// The Certificates.Install list of a policy, or null when there is none.
Json* installList(Json& policy) {
    // Each key is tested before it is indexed, because operator[] on a non-const object would
    // insert a missing key as null and so change the document. The pointer returned leads into
    // policy and holds only while its containers stay in place.
    if (!policy.contains("policies")) return nullptr;
    Json& policies = policy["policies"];
    if (!policies.contains("Certificates") || !policies["Certificates"].is_object()) return nullptr;
    Json& certificates = policies["Certificates"];
    if (!certificates.contains("Install") || !certificates["Install"].is_array()) return nullptr;
    return &certificates["Install"];
}

bool writePolicy(const std::string& policyFile, const Json& policy, std::string* error) {
    bool changed = false;
    // The replace handler swaps invalid UTF-8 for a replacement character, where the default one
    // would throw.
    return replaceFileIfDifferent(policyFile,
                                  policy.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
                                  0644, &changed, error);
}

}  // namespace

std::string systemAnchorPath(const std::string& user) {
    return std::string(kSystemAnchorFolder) + "/quillmark-" + safeUserName(user) + ".crt";
}

std::string systemRecordPath(const std::string& user) {
    return std::string(kSystemRecordFolder) + "/system-" + safeUserName(user) + ".json";
}

bool readSystemRecord(const std::string& path, PolicyRecord* out, std::string* error) {
    // An empty error together with false means that there is no record, so text left by an earlier
    // call must not remain.
    error->clear();
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return false;
    const char* reason = nullptr;
    // The folder is checked as well as the file, since whoever can write to the folder could swap
    // the file.
    if (!isPrivatePath(kSystemRecordFolder, true, &reason) ||
        !isPrivatePath(path.c_str(), true, &reason)) {
        *error =
            path + " cannot be trusted: it or its folder " + (reason ? reason : "is not root's");
        return false;
    }
    std::string text;
    // When the read fails, jsonWithinLimits is not called and error is still empty; otherwise its
    // reason is worked into the message.
    if (!readWholeFile(path, &text) || !jsonWithinLimits(text, error)) {
        *error = path + " cannot be read" + (error->empty() ? "" : ": it " + *error);
        return false;
    }
    try {
        // A missing key makes at() throw and a wrong type makes get() throw, so an incomplete
        // record is refused, not filled with defaults. The fields are set one by one: use out only
        // after true.
        Json record = Json::parse(text);
        *out = PolicyRecord();
        out->added = record.at("added").get<bool>();
        out->hadFile = record.at("hadFile").get<bool>();
        out->madePolicies = record.at("madePolicies").get<bool>();
        out->madeCertificates = record.at("madeCertificates").get<bool>();
        out->madeInstall = record.at("madeInstall").get<bool>();
        out->createdFolders = record.at("createdFolders").get<std::vector<std::string>>();
    } catch (const Json::exception& failure) {
        *error = path + " cannot be read: " + failure.what();
        return false;
    }
    return true;
}

bool saveSystemRecord(const std::string& path, const PolicyRecord& record, std::string* error) {
    // The key names must match those readSystemRecord asks for, all of which it requires.
    const Json text = {{"added", record.added},
                       {"hadFile", record.hadFile},
                       {"madePolicies", record.madePolicies},
                       {"madeCertificates", record.madeCertificates},
                       {"madeInstall", record.madeInstall},
                       {"createdFolders", record.createdFolders}};
    bool changed = false;
    return makeFolders(kSystemRecordFolder, 0755, nullptr, error) &&
           replaceFileIfDifferent(path, text.dump(2) + "\n", 0644, &changed, error);
}

bool installSystemAnchor(const std::string& path, const std::string& caPem, bool* changed,
                         std::string* error) {
    if (!makeFolders(kSystemAnchorFolder, 0755, nullptr, error) ||
        !replaceFileIfDifferent(path, caPem, 0644, changed, error)) {
        return false;
    }
    // An unchanged anchor does not start update-ca-certificates.
    return !*changed || updateCaCertificates(error);
}

bool removeSystemAnchor(const std::string& path, std::string* error) {
    // With no anchor there is nothing to undo, and the bundle is not rebuilt.
    if (!isFile(path)) return true;
    // The file has to go first, because the rebuild takes in what is still in the folder.
    if (!removeFile(path)) {
        *error = "cannot remove " + path;
        return false;
    }
    return updateCaCertificates(error);
}

bool systemAnchorTrusted(const std::string& path, const std::string& caPem, std::string* detail) {
    std::string anchor, bundle;
    if (!readWholeFile(path, &anchor) || anchor != caPem) {
        *detail = path + " is missing or holds another certificate";
        return false;
    }
    // The bundle holds every anchor's PEM as it is; the first Base64 line of
    // ours is enough to find it.
    std::size_t body = caPem.find('\n');
    // Takes the text between the first two line ends. After "-----BEGIN CERTIFICATE-----" the
    // first is at 27, so a 64-character line starts at 28, ends before 92 and has length 92 - 27 -
    // 1 = 64.
    std::string firstLine = body == std::string::npos
                                ? ""
                                : caPem.substr(body + 1, caPem.find('\n', body + 1) - body - 1);
    // An empty line must be refused, since searching for "" succeeds in every bundle.
    if (!readWholeFile(kSystemBundle, &bundle) || firstLine.empty() ||
        bundle.find(firstLine) == std::string::npos) {
        *detail = std::string(kSystemBundle) + " does not contain the local CA";
        return false;
    }
    *detail = "in the system store (" + path + ")";
    return true;
}

bool firefoxPolicyUsable(const std::string& policyFile, std::string* error) {
    // The parsed policy is dropped; only the verdict of readPolicy and its reason matter. A
    // missing file is usable.
    Json policy;
    bool exists = false;
    return readPolicy(policyFile, &policy, &exists, error);
}

bool addFirefoxPolicyCertificate(const std::string& policyFile, const std::string& certificatePath,
                                 PolicyRecord* record, bool* changed, std::string* error) {
    *changed = false;
    Json policy;
    bool exists = false;
    if (!readPolicy(policyFile, &policy, &exists, error)) return false;
    Json* list = installList(policy);
    // An entry that is already there leaves the record alone, so one the administrator wrote is
    // not claimed as ours and later removed.
    if (list != nullptr) {
        for (const Json& entry : *list) {
            if (entry.is_string() && entry.get<std::string>() == certificatePath) return true;
        }
    }
    PolicyRecord made = *record;
    // If an earlier install is on record, its flags are kept: the containers it made exist by now
    // and would look like the administrator's.
    if (!record->added) {
        made = PolicyRecord();
        made.hadFile = exists;
        // These must be worked out before the indexing below creates the keys. For {"policies":{}}
        // madePolicies is false, while madeCertificates and madeInstall are true; the || stops
        // before a missing key is indexed.
        made.madePolicies = !policy.contains("policies");
        made.madeCertificates = made.madePolicies || !policy["policies"].contains("Certificates");
        made.madeInstall = made.madeCertificates ||
                           !policy["policies"]["Certificates"].is_object() ||
                           !policy["policies"]["Certificates"].contains("Install");
    }
    std::vector<std::string> created;
    if (!makeFolders(folderOf(policyFile), 0755, &created, error)) return false;
    if (!record->added) made.createdFolders = created;
    // Indexing creates whatever is missing, with "Certificates" as null, which the next line turns
    // into an object.
    Json& certificates = policy["policies"]["Certificates"];
    if (certificates.is_null()) certificates = Json::object();
    if (!certificates.is_object()) {
        *error = policyFile + ": policies.Certificates is not an object; it was left unchanged";
        return false;
    }
    if (!certificates.contains("Install")) certificates["Install"] = Json::array();
    if (!certificates["Install"].is_array()) {
        *error =
            policyFile + ": policies.Certificates.Install is not a list; it was left unchanged";
        return false;
    }
    certificates["Install"].push_back(certificatePath);
    // The caller's record changes only after the file is written, so a failed write does not claim
    // an entry.
    if (!writePolicy(policyFile, policy, error)) return false;
    *record = made;
    record->added = true;
    *changed = true;
    return true;
}

bool removeFirefoxPolicyCertificate(const std::string& policyFile,
                                    const std::string& certificatePath, const PolicyRecord& record,
                                    std::string* error) {
    Json policy;
    bool exists = false;
    if (!readPolicy(policyFile, &policy, &exists, error)) return false;
    if (!exists) return true;
    Json* list = installList(policy);
    if (list == nullptr) return true;
    const std::size_t before = list->size();
    // Removes every copy of the path; erase returns the next position, so the iterator moves on
    // only when nothing was erased.
    for (auto it = list->begin(); it != list->end();) {
        it =
            it->is_string() && it->get<std::string>() == certificatePath ? list->erase(it) : it + 1;
    }
    // Without a match the file is not rewritten, and its formatting stays.
    if (list->size() == before) return true;
    // Containers install made go when nothing else is in them; the
    // administrator's stay, even when empty.
    Json& policies = policy["policies"];
    Json& certificates = policies["Certificates"];
    // The order runs from the inside out, since each container can become empty only once the one
    // in it is gone. If install made all three and nothing was added, {} remains; another key in
    // "policies" keeps that object and the file. After these erasures list and certificates may no
    // longer be valid.
    if (record.madeInstall && list->empty()) certificates.erase("Install");
    if (record.madeCertificates && certificates.empty()) policies.erase("Certificates");
    if (record.madePolicies && policies.empty()) policy.erase("policies");
    // The file itself goes only if the entry was ours, no file existed before and no key is left.
    if (record.added && !record.hadFile && policy.empty()) {
        if (!removeFile(policyFile)) {
            *error = "cannot remove " + policyFile;
            return false;
        }
        std::vector<std::string> folders;
        // Recorded folders count only if they pass isWithin for the policy file's folder, so a
        // record cannot direct the removal elsewhere.
        for (const std::string& folder : record.createdFolders) {
            if (isWithin(folderOf(policyFile), folder)) folders.push_back(folder);
        }
        removeEmptyFolders(folders);
        return true;
    }
    return writePolicy(policyFile, policy, error);
}

bool firefoxPolicyHas(const std::string& policyFile, const std::string& certificatePath) {
    Json policy;
    bool exists = false;
    std::string error;
    // A policy that cannot be used counts as not having the entry, and the reason is dropped.
    if (!readPolicy(policyFile, &policy, &exists, &error) || !exists) return false;
    Json* list = installList(policy);
    if (list == nullptr) return false;
    for (const Json& entry : *list) {
        if (entry.is_string() && entry.get<std::string>() == certificatePath) return true;
    }
    return false;
}

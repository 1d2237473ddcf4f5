// SystemTrust: the system store and Firefox's policy file. See SystemTrust.h.
#include "tools/setup/SystemTrust.h"

#include <nlohmann/json.hpp>

#include "tools/setup/Files.h"
#include "tools/setup/RunProgram.h"

namespace {

// Keeps the order of the administrator's keys when the file is written back.
using Json = nlohmann::ordered_json;

bool updateCaCertificates(std::string* error) {
    ProgramResult result = runProgram({"update-ca-certificates"}, 600);
    if (!result.succeeded()) {
        *error = "update-ca-certificates failed: " + programFailure(result);
        return false;
    }
    return true;
}

bool readPolicy(const std::string& policyFile, Json* policy, bool* exists, std::string* error) {
    std::string text;
    *exists = readWholeFile(policyFile, &text);
    if (!*exists) {
        *policy = Json::object();
        return true;
    }
    try {
        *policy = Json::parse(text);
    } catch (const Json::parse_error& failure) {
        *error = policyFile + " is not valid JSON (" + failure.what() + "); it was left unchanged";
        return false;
    }
    if (!policy->is_object() || (policy->contains("policies") && !(*policy)["policies"].is_object())) {
        *error = policyFile + " does not hold a policies object; it was left unchanged";
        return false;
    }
    return true;
}

// The Certificates.Install list of a policy, or null when there is none.
Json* installList(Json& policy) {
    if (!policy.contains("policies")) return nullptr;
    Json& policies = policy["policies"];
    if (!policies.contains("Certificates") || !policies["Certificates"].is_object()) return nullptr;
    Json& certificates = policies["Certificates"];
    if (!certificates.contains("Install") || !certificates["Install"].is_array()) return nullptr;
    return &certificates["Install"];
}

bool writePolicy(const std::string& policyFile, const Json& policy, std::string* error) {
    bool changed = false;
    return replaceFileIfDifferent(policyFile, policy.dump(2) + "\n", 0644, &changed, error);
}

}  // namespace

std::string systemAnchorPath(const std::string& user) {
    std::string safe;
    for (char c : user) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
        safe += keep ? c : '_';
    }
    if (safe.empty() || safe[0] == '.') safe = "_" + safe;
    return std::string(kSystemAnchorFolder) + "/quillmark-" + safe + ".crt";
}

bool installSystemAnchor(const std::string& path, const std::string& caPem, bool* changed,
                         std::string* error) {
    if (!makeFolders(kSystemAnchorFolder, 0755, nullptr, error) ||
        !replaceFileIfDifferent(path, caPem, 0644, changed, error)) {
        return false;
    }
    return !*changed || updateCaCertificates(error);
}

bool removeSystemAnchor(const std::string& path, std::string* error) {
    if (!isFile(path)) return true;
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
    std::string firstLine = body == std::string::npos ? "" : caPem.substr(body + 1, caPem.find('\n', body + 1) - body - 1);
    if (!readWholeFile(kSystemBundle, &bundle) || firstLine.empty() ||
        bundle.find(firstLine) == std::string::npos) {
        *detail = std::string(kSystemBundle) + " does not contain the local CA";
        return false;
    }
    *detail = "in the system store (" + path + ")";
    return true;
}

bool firefoxPolicyUsable(const std::string& policyFile, std::string* error) {
    Json policy;
    bool exists = false;
    return readPolicy(policyFile, &policy, &exists, error);
}

bool addFirefoxPolicyCertificate(const std::string& policyFile, const std::string& certificatePath,
                                 PolicyRecord* record, bool* changed, std::string* error) {
    *changed = false;
    Json policy;
    bool exists = false;
    std::string originalText;
    if (!readPolicy(policyFile, &policy, &exists, error)) return false;
    if (exists) readWholeFile(policyFile, &originalText);
    Json* list = installList(policy);
    if (list != nullptr) {
        for (const Json& entry : *list) {
            if (entry.is_string() && entry.get<std::string>() == certificatePath) return true;
        }
    }
    if (!record->added) {
        record->hadFile = exists;
        record->originalText = originalText;
        record->createdFolders.clear();
    }
    std::vector<std::string> created;
    if (!makeFolders(folderOf(policyFile), 0755, &created, error)) return false;
    if (!record->added) record->createdFolders = created;
    Json& certificates = policy["policies"]["Certificates"];
    if (certificates.is_null()) certificates = Json::object();
    if (!certificates.is_object()) {
        *error = policyFile + ": policies.Certificates is not an object; it was left unchanged";
        return false;
    }
    if (!certificates.contains("Install")) certificates["Install"] = Json::array();
    if (!certificates["Install"].is_array()) {
        *error = policyFile + ": policies.Certificates.Install is not a list; it was left unchanged";
        return false;
    }
    certificates["Install"].push_back(certificatePath);
    if (!writePolicy(policyFile, policy, error)) return false;
    record->added = true;
    *changed = true;
    return true;
}

bool removeFirefoxPolicyCertificate(const std::string& policyFile, const std::string& certificatePath,
                                    const PolicyRecord& record, std::string* error) {
    if (!record.added) return true;
    Json policy;
    bool exists = false;
    if (!readPolicy(policyFile, &policy, &exists, error)) return false;
    if (!exists) return true;
    Json original = Json::object();
    if (record.hadFile) {
        try {
            original = Json::parse(record.originalText);
        } catch (const Json::parse_error&) {
            original = Json::object();
        }
    }
    Json* list = installList(policy);
    if (list != nullptr) {
        for (auto it = list->begin(); it != list->end();) {
            it = it->is_string() && it->get<std::string>() == certificatePath ? list->erase(it) : it + 1;
        }
        // Containers the administrator had stay, even when empty; ours go.
        Json& policies = policy["policies"];
        Json& certificates = policies["Certificates"];
        const Json* originalPolicies = original.contains("policies") ? &original["policies"] : nullptr;
        const Json* originalCertificates =
            originalPolicies != nullptr && originalPolicies->contains("Certificates")
                ? &(*originalPolicies)["Certificates"]
                : nullptr;
        if (list->empty() && (originalCertificates == nullptr || !originalCertificates->contains("Install"))) {
            certificates.erase("Install");
        }
        if (certificates.empty() && originalCertificates == nullptr) policies.erase("Certificates");
        if (policies.empty() && originalPolicies == nullptr) policy.erase("policies");
    }
    if (!record.hadFile && policy.empty()) {
        if (!removeFile(policyFile)) {
            *error = "cannot remove " + policyFile;
            return false;
        }
        removeEmptyFolders(record.createdFolders);
        return true;
    }
    if (record.hadFile && policy == original) {
        bool changed = false;
        return replaceFileIfDifferent(policyFile, record.originalText, 0644, &changed, error);
    }
    return writePolicy(policyFile, policy, error);
}

bool firefoxPolicyHas(const std::string& policyFile, const std::string& certificatePath) {
    Json policy;
    bool exists = false;
    std::string error;
    if (!readPolicy(policyFile, &policy, &exists, &error) || !exists) return false;
    Json* list = installList(policy);
    if (list == nullptr) return false;
    for (const Json& entry : *list) {
        if (entry.is_string() && entry.get<std::string>() == certificatePath) return true;
    }
    return false;
}

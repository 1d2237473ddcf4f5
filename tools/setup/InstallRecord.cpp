// InstallRecord: the install record as JSON (nlohmann). See InstallRecord.h.
#include "tools/setup/InstallRecord.h"

#include <nlohmann/json.hpp>

#include "tools/setup/Files.h"

namespace {

using Json = nlohmann::ordered_json;
constexpr int kRecordFormat = 1;

}  // namespace

bool readInstallRecord(const std::string& path, InstallRecord* out, std::string* error) {
    error->clear();
    std::string text;
    if (!readWholeFile(path, &text)) return false;
    try {
        Json record = Json::parse(text);
        if (record.at("format").get<int>() != kRecordFormat) {
            *error = path + " was written by another version of quillmark-setup";
            return false;
        }
        *out = InstallRecord();
        out->prefixFolders = record.at("prefixFolders").get<std::vector<std::string>>();
        out->files = record.at("files").get<std::vector<std::string>>();
        out->caName = record.at("caName").get<std::string>();
        for (const Json& db : record.at("databases")) {
            RecordedDatabase recorded;
            recorded.path = db.at("path").get<std::string>();
            recorded.sql = db.at("sql").get<bool>();
            recorded.owner = db.at("owner").get<std::string>();
            recorded.created = db.at("created").get<bool>();
            recorded.createdFolders = db.at("createdFolders").get<std::vector<std::string>>();
            out->databases.push_back(recorded);
        }
        out->unitFile = record.at("unitFile").get<std::string>();
        out->unitFolders = record.at("unitFolders").get<std::vector<std::string>>();
        const Json& system = record.at("system");
        out->system = system.at("added").get<bool>();
        out->systemAnchor = system.at("anchor").get<std::string>();
        const Json& policy = system.at("firefoxPolicy");
        out->policy.added = policy.at("added").get<bool>();
        out->policy.hadFile = policy.at("hadFile").get<bool>();
        out->policy.originalText = policy.at("originalText").get<std::string>();
        out->policy.createdFolders = policy.at("createdFolders").get<std::vector<std::string>>();
    } catch (const Json::exception& failure) {
        *error = path + " cannot be read: " + failure.what();
        return false;
    }
    return true;
}

std::string installRecordText(const InstallRecord& record) {
    Json databases = Json::array();
    for (const RecordedDatabase& db : record.databases) {
        databases.push_back({{"path", db.path},
                             {"sql", db.sql},
                             {"owner", db.owner},
                             {"created", db.created},
                             {"createdFolders", db.createdFolders}});
    }
    Json text = {
        {"format", kRecordFormat},
        {"prefixFolders", record.prefixFolders},
        {"files", record.files},
        {"caName", record.caName},
        {"databases", databases},
        {"unitFile", record.unitFile},
        {"unitFolders", record.unitFolders},
        {"system",
         {{"added", record.system},
          {"anchor", record.systemAnchor},
          {"firefoxPolicy",
           {{"added", record.policy.added},
            {"hadFile", record.policy.hadFile},
            {"originalText", record.policy.originalText},
            {"createdFolders", record.policy.createdFolders}}}}},
    };
    return text.dump(2) + "\n";
}

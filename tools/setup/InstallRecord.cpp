// InstallRecord: the install record as JSON (nlohmann). See InstallRecord.h.
#include "tools/setup/InstallRecord.h"

#include <nlohmann/json.hpp>

#include "tools/setup/Files.h"

namespace {

using Json = nlohmann::ordered_json;
// The reader accepts this exact number only, so raising it turns away each record already on disk.
// A key the reader does not ask for is ignored and needs no new number.
constexpr int kRecordFormat = 1;

}  // namespace

// A failed readWholeFile returns with the error just cleared, while each later failure fills it;
// that is how callers tell no record from a bad one.
bool readInstallRecord(const std::string& path, InstallRecord* out, std::string* error) {
    error->clear();
    std::string text;
    if (!readWholeFile(path, &text)) return false;
    std::string reason;
    if (!jsonWithinLimits(text, &reason)) {
        *error = path + " cannot be read: it " + reason;
        return false;
    }
    try {
        Json record = Json::parse(text);
        // at() throws on a missing key and get on a wrong type, so both end in the catch below
        // with the library's reason.
        if (record.at("format").get<int>() != kRecordFormat) {
            *error = path + " was written by another version of quillmark-setup";
            return false;
        }
        *out = InstallRecord();
        // The fields are filled one by one, so a key missing further down returns false with the
        // earlier ones already set. Use *out only after true.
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
        // Older records also hold the anchor's path and the policy's text
        // here: neither is read, the system's own record says what was done.
        out->system = record.at("system").at("added").get<bool>();
    } catch (const Json::exception& failure) {
        *error = path + " cannot be read: " + failure.what();
        return false;
    }
    return true;
}

std::string installRecordText(const InstallRecord& record) {
    // Made an array at once, so a record without databases is written as [] and not as null.
    Json databases = Json::array();
    for (const RecordedDatabase& db : record.databases) {
        // Each inner pair begins with a string, so the braces build an object with the keys the
        // reader looks up.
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
        {"system", {{"added", record.system}}},
    };
    // With replace, a path that is not valid UTF-8 gets replacement characters instead of making
    // dump throw.
    return text.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The service's one table of result codes against the two places that repeat
// it for readers: the page client's code table (client/quillmark.js) and the
// README's "Result codes" table and error-code list. A code added, renamed or
// reworded in one place and not the others fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "session/ResultCodes.h"

namespace {

std::string sourceFile(const char* relative) {
    const char* root = std::getenv("QUILLMARK_SOURCE_DIR");
    EXPECT_NE(root, nullptr) << "QUILLMARK_SOURCE_DIR is not set";
    std::ifstream in(std::string(root != nullptr ? root : ".") + "/" + relative);
    EXPECT_TRUE(in.good()) << relative;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rows of the service table that a page may receive, by code.
std::map<int, const ResultCodeRow*> answeredRows() {
    std::map<int, const ResultCodeRow*> rows;
    for (const ResultCodeRow& row : kResultCodes) {
        if (isAnsweredResultCode(row)) rows[row.code] = &row;
    }
    return rows;
}

// The client names of the answered codes other than 0, by code.
std::map<int, std::string> serviceNames() {
    std::map<int, std::string> names;
    for (const auto& [code, row] : answeredRows()) {
        if (code != kQuillmarkResultOk) names[code] = row->name;
    }
    return names;
}

// The part of text from the line that starts with heading up to the next
// heading of any level.
std::string section(const std::string& text, const std::string& heading) {
    const std::size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos) return "";
    const std::size_t end = text.find("\n#", start + heading.size() + 2);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(ResultCodes, TableHasOneRowPerCodeAndName) {
    std::set<int> codes;
    std::set<std::string> names;
    for (const ResultCodeRow& row : kResultCodes) {
        EXPECT_TRUE(codes.insert(row.code).second) << row.code;
        EXPECT_NE(row.meaning[0], '\0') << row.code;
        if (row.name[0] != '\0') {
            EXPECT_TRUE(names.insert(row.name).second) << row.name;
        }
    }
}

TEST(ResultCodes, BuiltInNamesAreDistinctAndMaskOnlyTheirOwnKey) {
    std::set<std::string> lowered;
    for (const BuiltInName& row : kBuiltInNames) {
        std::string name = row.name;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(lowered.insert(name).second) << row.name;
        EXPECT_NE(row.kind, BuiltIn::None) << row.name;
    }
    EXPECT_EQ(builtInOf("SETQUILLMARKVALUE"), BuiltIn::SetValue);
    EXPECT_EQ(builtInOf("SignData"), BuiltIn::None);
    EXPECT_EQ(builtInOf(nullptr), BuiltIn::None);
    EXPECT_TRUE(isMaskedByBuiltIn("setquillmarkvalue", "VALUE"));
    EXPECT_FALSE(isMaskedByBuiltIn("getQuillmarkValue", "value"));
    EXPECT_FALSE(isMaskedByBuiltIn("setQuillmarkValue", "channel"));
    EXPECT_FALSE(isMaskedByBuiltIn(nullptr, "value"));
}

TEST(ResultCodes, PageClientTableMatches) {
    const std::string client = sourceFile("client/quillmark.js");
    const std::size_t start = client.find("const RESULT_CODES = Object.freeze({");
    ASSERT_NE(start, std::string::npos);
    const std::string table = client.substr(start, client.find("});", start) - start);

    std::map<int, std::string> clientNames;
    const std::regex entry(R"((\d+):\s*\[ErrorCode\.([A-Z_]+),)");
    for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it) {
        clientNames[std::stoi((*it)[1])] = (*it)[2];
    }
    EXPECT_EQ(clientNames, serviceNames());

    // Every name is also one of the client's exported error codes.
    for (const auto& [code, name] : serviceNames()) {
        EXPECT_NE(client.find("  " + name + ": \"" + name + "\","), std::string::npos) << name;
    }
    // The client's range of adapter refusals is the service's.
    EXPECT_NE(client.find("number >= " + std::to_string(kQuillmarkAdapterCodeFirst) +
                          " && number <= " + std::to_string(kQuillmarkAdapterCodeLast)),
              std::string::npos);
}

TEST(ResultCodes, ReadmeTablesMatch) {
    const std::string readme = sourceFile("README.md");
    const std::string codes = section(readme, "### Result codes");
    ASSERT_FALSE(codes.empty());

    std::map<int, std::string> readmeMeanings;
    const std::regex row(R"(\n\| (\d+) \| (.*) \|)");
    for (std::sregex_iterator it(codes.begin(), codes.end(), row), end; it != end; ++it) {
        readmeMeanings[std::stoi((*it)[1])] = (*it)[2];
    }
    std::map<int, std::string> serviceMeanings;
    for (const auto& [code, entry] : answeredRows()) serviceMeanings[code] = entry->meaning;
    EXPECT_EQ(readmeMeanings, serviceMeanings);
    EXPECT_NE(codes.find("\n| " + std::to_string(kQuillmarkAdapterCodeFirst) + "–" +
                         std::to_string(kQuillmarkAdapterCodeLast) + " |"),
              std::string::npos);

    // The page client's error list names each code as the table does.
    std::map<int, std::string> listed;
    const std::regex named(R"(`([A-Z_]+)` \((6\d{4})\))");
    for (std::sregex_iterator it(readme.begin(), readme.end(), named), end; it != end; ++it) {
        listed[std::stoi((*it)[2])] = (*it)[1];
    }
    EXPECT_EQ(listed, serviceNames());
}

}  // namespace

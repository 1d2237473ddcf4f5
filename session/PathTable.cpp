// PathTable: the built-in adapter table and the name checks (contracts in
// session/PathTable.h).
#include "session/PathTable.h"

#include <cctype>

#include "util/Console.h"

namespace {

// The adapters a page may load; every comparison ignores letter case.
struct PathTableRow {
    const char* pathId;
    const char* libDir;
    const char* comName;
};
constexpr PathTableRow PathTable[] = {
    {"A41C7E90D3B2456F8E1A0C9D7B3F6E21", "VALTHERON", "VALTHERONCardSignAdapter"},
    {"5E8D2B7A19C04F63A7D1E0B94C2F8A36", "VALTHERON", "VALTHERONChipPayAdapter"},
};

// Equal but for the case of ASCII letters (the table's names are ASCII).
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

PathTableNames QuillmarkSession_searchPathTable(std::string_view pathId) {
    PathTableNames names;
    for (const PathTableRow& row : PathTable) {
        if (sameIgnoringCase(row.pathId, pathId)) {
            names.libDir = row.libDir;
            names.comName = row.comName;
        }
    }
    return names;
}

bool QuillmarkSession_isInPathTable(std::string_view libDir, std::string_view comName) {
    for (const PathTableRow& row : PathTable) {
        const bool match =
            sameIgnoringCase(libDir, row.libDir) && sameIgnoringCase(comName, row.comName);
        printfColorWarningLine("Path table compare: ", match ? "Success" : "Fail");
        printfColorWarningLine("Lib: ", row.libDir);
        printfColorWarningLine("Component: ", row.comName);
        if (match) {
            return true;
        }
    }
    return false;
}

std::string sanitizedFileName(std::string_view text) {
    static constexpr std::string_view kForbidden = "<>:\"/\\|?*;&$`'";
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if (kForbidden.find(c) == std::string_view::npos) kept += c;
    }
    if (kept == "..") kept.clear();
    return kept;
}

bool QuillmarkSession_pathTableRow(std::size_t index, const char** pathId, const char** libDir,
                                   const char** comName) {
    if (index >= sizeof PathTable / sizeof PathTable[0]) return false;
    *pathId = PathTable[index].pathId;
    *libDir = PathTable[index].libDir;
    *comName = PathTable[index].comName;
    return true;
}

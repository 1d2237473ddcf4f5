// PathTable: the built-in adapter table and the name checks (contracts in
// session/PathTable.h).
#include "session/PathTable.h"

#include <strings.h>
#include <cstring>

#include "util/Console.h"

namespace {

constexpr const char* kUnit = "PathTable";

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

}  // namespace

PathTableNames QuillmarkSession_searchPathTable(const char* pathId) {
    PathTableNames names;
    if (pathId == nullptr) {
        reportNullParameter("PathID", kUnit, __LINE__);
        return names;
    }
    for (const PathTableRow& row : PathTable) {
        if (strcasecmp(row.pathId, pathId) == 0) {
            names.libDir = row.libDir;
            names.comName = row.comName;
        }
    }
    return names;
}

bool QuillmarkSession_isInPathTable(const char* libDir, const char* comName) {
    if (libDir == nullptr) {
        reportNullParameter("LibDir", kUnit, __LINE__);
        return false;
    }
    if (comName == nullptr) {
        reportNullParameter("ComName", kUnit, __LINE__);
        return false;
    }
    for (const PathTableRow& row : PathTable) {
        const bool match =
            strcasecmp(libDir, row.libDir) == 0 && strcasecmp(comName, row.comName) == 0;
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

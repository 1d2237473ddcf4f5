// PathTable: the built-in adapter table and the name checks (contracts in
// session/PathTable.h).
#include "session/PathTable.h"

#include <strings.h>
#include <cstring>

#include "util/Console.h"
#include "util/Memory.h"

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

void QuillmarkSession_searchPathTable(const char* pathId, char* libDir, char* comName) {
    if (pathId == nullptr) {
        reportNullParameter("PathID", kUnit, __LINE__);
        return;
    }
    if (libDir == nullptr) {
        reportNullParameter("LibDir", kUnit, __LINE__);
        return;
    }
    if (comName == nullptr) {
        reportNullParameter("ComName", kUnit, __LINE__);
        return;
    }
    libDir[0] = '\0';
    comName[0] = '\0';
    for (const PathTableRow& row : PathTable) {
        if (strcasecmp(row.pathId, pathId) == 0) {
            ArrayCopy(libDir, kQuillmarkNameSize, row.libDir);
            ArrayCopy(comName, kQuillmarkNameSize, row.comName);
        }
    }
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

void sanitize_file_name(char* text, std::size_t capacity) {
    if (text == nullptr) {
        return;
    }
    static constexpr char kForbidden[] = "<>:\"/\\|?*;&$`'";
    std::size_t write = 0;
    for (std::size_t read = 0; read < capacity && text[read] != '\0'; ++read) {
        if (std::strchr(kForbidden, text[read]) == nullptr) {
            text[write++] = text[read];
        }
    }
    for (std::size_t i = write; i < capacity; ++i) {
        text[i] = '\0';
    }
    if (write == 2 && text[0] == '.' && text[1] == '.') {
        text[0] = '\0';
        text[1] = '\0';
    }
}

bool QuillmarkSession_pathTableRow(std::size_t index, const char** pathId, const char** libDir,
                                   const char** comName) {
    if (index >= sizeof PathTable / sizeof PathTable[0]) return false;
    *pathId = PathTable[index].pathId;
    *libDir = PathTable[index].libDir;
    *comName = PathTable[index].comName;
    return true;
}

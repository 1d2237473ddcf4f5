// PathTable: the adapters a page may load, and the checks of the folder and
// library names a page sends. The table is built in and read-only; no state,
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Longest adapter folder or adapter name kept from a page (in bytes); the
// page's text is cut to this before it is checked.
constexpr std::size_t kQuillmarkNameMax = 63;

// The folder and name of one row; both empty for no row.
struct PathTableNames {
    std::string libDir;
    std::string comName;
};

// The folder and name of the row whose path id equals pathId (without regard
// to case); both empty when no row matches.
PathTableNames QuillmarkSession_searchPathTable(std::string_view pathId);
// True when a row holds exactly this folder and name (without regard to
// case). Prints the comparison with each row it tries.
bool QuillmarkSession_isInPathTable(std::string_view libDir, std::string_view comName);
// Row index of the table (0 is the first), for the installer and the doctor;
// false past the last row.
bool QuillmarkSession_pathTableRow(std::size_t index, const char** pathId, const char** libDir,
                                   const char** comName);
// text without the characters < > : " / \ | ? * ; & $ ` '; ".." becomes
// empty.
std::string sanitizedFileName(std::string_view text);

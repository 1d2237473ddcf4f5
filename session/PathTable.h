// PathTable: the adapters a page may load, and the checks of the folder and
// library names a page sends. The table is built in and read-only; no state,
// any thread.
#pragma once

#include <cstddef>

// Adapter folder and adapter name buffers (at most 63 characters kept).
constexpr std::size_t kQuillmarkNameSize = 64;

// Writes the folder and name of the row whose path id equals pathId (without
// regard to case) into libDir and comName, buffers of kQuillmarkNameSize
// characters; both empty when no row matches.
void QuillmarkSession_searchPathTable(const char* pathId, char* libDir, char* comName);
// True when a row holds exactly this folder and name (without regard to
// case). Prints the comparison with each row it tries.
bool QuillmarkSession_isInPathTable(const char* libDir, const char* comName);
// Row index of the table (0 is the first), for the installer and the doctor;
// false past the last row.
bool QuillmarkSession_pathTableRow(std::size_t index, const char** pathId, const char** libDir,
                                   const char** comName);
// Drops the characters < > : " / \ | ? * ; & $ ` ' from the first capacity
// characters in place and fills the rest up to capacity with NUL; ".."
// becomes empty.
void sanitize_file_name(char* text, std::size_t capacity);

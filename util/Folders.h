// Folders: the two folders the service works from. The copy folder
// ("/tmp/" + process name) holds the per-session adapter copies, the lock
// files and the log INI; the execute path is the folder of the running
// executable.
//
// Owns the process's copy folder, the one record of it: set by getCopyPath
// at start-up and by QuillmarkSession_Init (tests give their own), read by
// the adapter loader and getMutexLock. Guarded by its own lock (Folders.cpp);
// any thread may read or set it.
#pragma once

#include <string>

// 4096-byte heap text "/tmp/" + name (name may be null), recorded as the
// copy folder; null with a memory report on failure.
char* getCopyPath(const char* name);
// Folder of the running executable (512-byte buffer rules), or null with
// the Warning "getExecutePath: " "Buffer too small" or "Unknow error".
char* getExecutePath();

// The copy folder as last recorded; empty before the first record.
std::string copyFolder();
// Records path (cut to 4095 characters) as the copy folder.
void setCopyFolder(const char* path);

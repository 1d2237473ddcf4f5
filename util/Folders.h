// Folders: the two folders the service works from. The copy folder holds the
// per-session adapter copies and the lock files; the execute path is the
// folder of the running executable.
//
// The copy folder is "/tmp/" + process name, the shared folder, which also
// holds the log INI. Any local user can make that folder first, so start-up
// (prepareCopyFolder) uses it only when it is private to the service's user;
// otherwise the copies go to a private folder made with mkdtemp, removed at
// shutdown, and the log INI in the shared folder is not read. This decision
// is made here, once, and every user of the copy folder reads it from here.
//
// Owns the record of the copy folder: the folder in use, the shared folder
// as start-up checked it, why it was refused, and the private folder made in
// its place. Written by getCopyPath and prepareCopyFolder at start-up and by
// setCopyFolder (QuillmarkSession_Init; tests give their own), read by the
// adapter loader and the log switch. Guarded by its own lock
// (Folders.cpp); any thread may read or set it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// "/tmp/" + name, recorded as the copy folder (cut to 4095 characters).
std::string getCopyPath(std::string_view name);
// Folder of the running executable (512-byte buffer rules), or nothing with
// the Warning "getExecutePath: " "Buffer too small" or "Unknow error".
std::optional<std::string> getExecutePath();

// The copy folder as last recorded; empty before the first record.
std::string copyFolder();
// Records path (cut to 4095 characters) as the copy folder; null is ignored.
void setCopyFolder(const char* path);

// Start-up, after getCopyPath: creates the recorded (shared) folder with bits
// 0700 when it is missing and keeps it when it is private to the service's
// user (platform/Platform.h isPrivatePath). Otherwise it records why, makes a
// private folder "<shared folder>.XXXXXX" with mkdtemp and records that as
// the copy folder (when even that fails, the shared folder stays recorded and
// no copies are made in it). Prints nothing: the caller reports. Returns the
// reason the shared folder was refused, empty when it is used.
std::string prepareCopyFolder();
// True when folder is the shared folder that start-up refused; reason then
// receives why ("<folder> is writable by group or others").
bool isRefusedSharedFolder(const std::string& folder, std::string* reason);
// The private folder made in place of a refused shared one; empty when there
// is none.
std::string privateCopyFolder();
// Removes the private folder and every file left in it; true when there was
// none or it is gone. Shutdown, after the sessions were released.
bool removePrivateCopyFolder();

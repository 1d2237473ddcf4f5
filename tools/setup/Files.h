// Files: the installer's file operations. Every file it lays out is written
// through a temporary file in the same folder and one rename, so a reader
// (the running service, a browser reading a policy) sees the old file or
// the new one, never a half-written one; files whose content and mode are
// already right are left untouched, which keeps a second install a no-op.
// Keeps no state; single-threaded callers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// readWholeFile, shared with the service.
#include "util/FileIO.h"

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path (the XDG rule), else home/.config.
std::string configHome(const std::string& home);

// Replaces path with size bytes of data and the given mode. The bytes are not
// kept anywhere else, so a caller may wipe them afterwards (the key).
bool replaceFile(const std::string& path, const void* data, std::size_t size, mode_t mode,
                 std::string* error);

// replaceFile unless path already holds exactly text with that mode; changed
// says whether anything was written (a mode alone is fixed with chmod).
bool replaceFileIfDifferent(const std::string& path, const std::string& text, mode_t mode,
                            bool* changed, std::string* error);

// Copies source to target the same way.
bool copyFileIfDifferent(const std::string& source, const std::string& target, mode_t mode,
                         bool* changed, std::string* error);

// Creates path and its missing parents with mode; appends each folder it
// created, outermost first, to created.
bool makeFolders(const std::string& path, mode_t mode, std::vector<std::string>* created,
                 std::string* error);

// Removes the folders of a makeFolders record, innermost first, as long as
// they are empty; a folder that is not empty (or gone) is left alone.
void removeEmptyFolders(const std::vector<std::string>& created);

// Removes a file or symbolic link; true when it is gone afterwards.
bool removeFile(const std::string& path);

// Opens the folder at path for the *At calls below, refusing it (-1, with the
// reason in error) unless it is a real folder (not a symbolic link) owned by
// the running user and not writable by group or others: the check install
// makes of its folder, made on the opened folder itself so that nothing can
// swap it afterwards.
int openPrivateFolder(const std::string& path, std::string* error);

// Removes relative (plain names joined by "/", no "." or ".." part) under the
// folder fd without following a symbolic link on the way; a link at the end
// is removed itself. True when it is gone afterwards.
bool removeFileAt(int folder, const std::string& relative);

// True when path is absolute and none of its parts is empty, "." or "..".
bool isPlainAbsolutePath(const std::string& path);
// True when path is folder or lies under it (both plain absolute paths).
bool isWithin(const std::string& path, const std::string& folder);

// Limits on JSON the tools read from files others may have written or
// changed: larger or deeper texts are refused before they are parsed, so
// neither memory nor the parser's and printer's recursion can be exhausted.
constexpr std::size_t kJsonMaxBytes = 4 * 1024 * 1024;
constexpr int kJsonMaxDepth = 64;
// False with a reason when text is larger or nested deeper than the limits.
// Only brackets outside strings count; the parser checks the rest.
bool jsonWithinLimits(const std::string& text, std::string* reason);

bool isFile(const std::string& path);
bool isFolder(const std::string& path);

// The folder part of a path ("/a/b" for "/a/b/c").
std::string folderOf(const std::string& path);

// A path written for a person to paste into a shell: quoted when it holds
// anything besides letters, digits and / . _ - + @ : ,. For display only:
// nothing here runs a shell.
std::string shellQuoted(const std::string& text);

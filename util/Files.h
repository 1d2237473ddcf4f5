// Files: the file helpers of the service: testing that a file exists, copying and deleting a file, writing a text file,
// creating the folders of a path.
// Report lines use the Tool wording. No state of their own; any thread.
#pragma once

#include <cstdio>

bool isFileExist(const char* path);
// Copies source to a new target with the source's permission bits; never
// overwrites and leaves no partial target behind ("Copyfile failed: " why).
bool Quillmark_CopyFile(const char* source, const char* target);
bool deleteFile(const char* path);
bool writeFile(const char* path, const char* text, const char* mode);
// Creates every folder named before a "/" or "\" of path; always true for a
// path.
bool createHoldPath(const char* path);

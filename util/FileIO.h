// FileIO: whole reads and writes on open descriptors, resumed when a signal
// interrupts them, the whole content of a small file, and the replacement of
// a file in one step. No state, no console: callers report failures
// themselves. Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Reads until count bytes are in, the file ends or a read fails. Returns the
// number of bytes read; *failed (when given) tells whether a read error
// stopped it, errno then says which.
std::size_t readFull(int fd, void* buffer, std::size_t count, bool* failed = nullptr);

// Writes all count bytes. False (errno set) when a write fails.
bool writeFull(int fd, const void* data, std::size_t count);

// The whole file at path into out, replacing its content; openFlags are
// added to O_RDONLY | O_CLOEXEC (O_NOFOLLOW refuses a symbolic link). False
// when the file cannot be opened or a read fails (out then holds what was
// read; errno says why).
bool readWholeFile(const std::string& path, std::string* out, int openFlags = 0);

// Replaces the file at path with count bytes of data and the given mode:
// written to a temporary file in the same folder (created 0600, so nothing is
// readable by others even for a moment), flushed to disk and renamed over
// path, so that a reader sees the old file or the new one, never a part.
// False (errno set) when a step fails; the temporary file is then gone.
bool replaceWholeFile(const char* path, const void* data, std::size_t count, mode_t mode);

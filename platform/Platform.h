// Platform: what the service asks of the operating system: the running
// executable's path, the user active at the console, the IPv6 address
// family, the 16-bit byte swap of port numbers, the ownership test for
// files and folders the service trusts and the limit of open files. Only
// the console user keeps state (platform/ConsoleUserWatch.h); any thread.
#pragma once

#include <sys/socket.h>
#include <cstddef>
#include <cstdint>

// Address family of IPv6 socket addresses on this platform.
constexpr int kQuillmarkAfInet6 = AF_INET6;

// Writes the running executable's path into buffer. Returns 0 on success,
// -1 when it does not fit (size then holds the needed size, including the
// terminator), -2 when the path cannot be read.
int getPlatformExecutablePath(char* buffer, uint32_t* size);

// The uid of the user active at the console (seat0), from the logind seat
// state as it is at the time of the call (read again only after it changed).
// False when there is no seat or no active user.
bool getConsoleUserId(int32_t* uid);

// Seat state read by getConsoleUserId (key ACTIVE_UID): kSeatFile in
// kSeatFolder, which is watched for changes.
constexpr const char* kSeatFolder = "/run/systemd/seats";
constexpr const char* kSeatFile = "seat0";
constexpr const char* kSeatStateFile = "/run/systemd/seats/seat0";

// True when path is a real file or folder (no symbolic link), owned by the
// user running the service (or by root when allowRoot), and not writable by
// group or others. On false, reason (when given) receives a short description.
bool isPrivatePath(const char* path, bool allowRoot, const char** reason);

// Raises the soft limit of open files to the hard limit. Returns the soft
// limit in force afterwards (UINT64_MAX when unlimited), 0 when it cannot be
// read.
uint64_t raiseFileLimit();

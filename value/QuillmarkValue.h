// QuillmarkValue: the channel value store. Up to 16 values that pages store
// under a channel name, encrypted in memory under a per-process key, readable
// by origins that match the value's domain list, with a sliding expiry.
// Owns value_list and the store's key and vector, guarded by valueLock
// (value/ValueLock.h). Any thread may call; each function takes the lock for
// its whole run (allow-list check included), so none may be called with it
// held.
#pragma once

#include <cstdint>
#include <string>

#include "value/ValueLock.h"

constexpr int kValueStored = 0;
constexpr int kValueMissingArgument = 61005;
constexpr int kValueTableFull = 61019;
constexpr int kValueEncryptError = 61020;

// Draws the store's keys and empties every slot (start-up).
void QuillmarkValue_init() EXCLUDES(valueLock);
// Empties one slot (0-15).
void QuillmarkValue_init(int slot) EXCLUDES(valueLock);
// Stores value under channel: 0, 61005 for a missing argument, 61019 when
// every slot holds a live value, 61020 when it cannot be encrypted; a
// negative timeout counts as a missing argument.
int QuillmarkValue_set_value(const char* channel, const char* domainList, int timeout,
                             const char* value) EXCLUDES(valueLock);
// The value, "" when refused, null when it cannot be decrypted (caller frees).
char* QuillmarkValue_get_value(const char* channel, const char* origin) EXCLUDES(valueLock);

// Read-only views of one slot (0-15), for tests and diagnostics. The channel
// name as stored (heap copy, caller frees), null for a free slot; the slot's
// cipher bytes, empty when it holds none.
char* QuillmarkValue_slotChannel(int slot) EXCLUDES(valueLock);
std::string QuillmarkValue_slotCipher(int slot) EXCLUDES(valueLock);

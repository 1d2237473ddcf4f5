// QuillmarkValue: the channel value store. Up to 16 values that pages store
// under a channel name, encrypted in memory under a per-process key, readable
// by origins that match the value's domain list, with a sliding expiry.
// Owns value_list and the store's key and vector; one process-wide mutex
// covers each store and each read (allow-list check included).
#pragma once

#include <cstdint>
#include <string>

constexpr int kValueStored = 0;
constexpr int kValueMissingArgument = 61005;
constexpr int kValueTableFull = 61019;
constexpr int kValueEncryptError = 61020;

void QuillmarkValue_init();
void QuillmarkValue_init(int slot);
int QuillmarkValue_set_value(const char* channel, const char* domainList, int timeout,
                             const char* value);
// The value, "" when refused, null when it cannot be decrypted (caller frees).
char* QuillmarkValue_get_value(const char* channel, const char* origin);

// Read-only views of one slot (0-15), for tests and diagnostics. The channel
// name as stored (heap copy, caller frees), null for a free slot; the slot's
// cipher bytes, empty when it holds none.
char* QuillmarkValue_slotChannel(int slot);
std::string QuillmarkValue_slotCipher(int slot);

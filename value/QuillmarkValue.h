// QuillmarkValue: the channel value store. Up to 16 values that pages store
// under a channel name, encrypted in memory under a per-process key, readable
// by origins that match the value's domain list, with a sliding expiry. A
// channel belongs to the origin that stored it first: only that origin and
// the origins its domain list allows may replace it, and one origin holds at
// most half of the channels.
// Owns value_list and the store's key and vector, guarded by valueLock
// (value/ValueLock.h). Any thread may call; each function takes the lock for
// its whole run (allow-list check included), so none may be called with it
// held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "session/ResultCodes.h"
#include "util/Memory.h"
#include "value/ValueLock.h"

// What one page may take of the store. A value lives at most a day without a
// read; one origin holds at most half the channels; a value and a domain list
// have a size a page needs (a list of 64 entries of the longest host fits).
constexpr int kValueMaxTimeoutMinutes = 24 * 60;
constexpr int kValueChannelsPerOrigin = 8;
constexpr std::size_t kValueMaxLength = 64 * 1024;
constexpr std::size_t kValueMaxDomainListLength = 16 * 1024;

// Draws the store's keys and empties every slot (start-up).
void QuillmarkValue_init() EXCLUDES(valueLock);
// Empties one slot (0-15).
void QuillmarkValue_init(int slot) EXCLUDES(valueLock);
// Stores value under channel for the page of origin: 0; 61005 for a missing
// argument, a negative timeout, or a value or domain list over its size
// limit; 61012 when the channel was stored by another origin and its domain
// list does not allow this one; 61019 when every slot holds a live value, or
// origin already holds kValueChannelsPerOrigin channels and none of them can
// be cleared (as for a full table: expired, or without expiry); 61020 when it
// cannot be encrypted. A timeout above kValueMaxTimeoutMinutes is cut to it.
int QuillmarkValue_set_value(const char* channel, const char* domainList, int timeout,
                             const char* value, const char* origin) EXCLUDES(valueLock);
// The value, "" when refused, nothing when it cannot be decrypted.
std::optional<Quillmark::SecretString> QuillmarkValue_get_value(const char* channel,
                                                                const char* origin)
    EXCLUDES(valueLock);

// Read-only views of one slot (0-15), for tests and diagnostics. The channel
// name as stored, nothing for a free slot; the slot's cipher bytes, empty
// when it holds none.
std::optional<std::string> QuillmarkValue_slotChannel(int slot) EXCLUDES(valueLock);
std::string QuillmarkValue_slotCipher(int slot) EXCLUDES(valueLock);

// AesHardware: the cipher engine's AES on the processor's AES instructions
// (AES-NI), and the choice between it and the engine's table-driven rounds.
//
// Both paths read and write a context in the same layout: round-key words in
// key-expansion order, the decryption schedule as the equivalent inverse
// cipher's (inner round keys through InvMixColumns), the CBC chaining value in
// chainValue. A context set up on one path can be continued on the other and
// both give the same bytes, which is why switching paths needs no lock.
//
// The hardware path has no table lookups and no branches on key or data, and
// keeps no copy of the round keys: they are read from the caller's context,
// which the engine wipes as before.
//
// State: the selected path, one process-wide atomic byte in AesHardware.cpp.
// Until something selects a path, the first call chooses the hardware path
// when CPUID reports the AES instructions and the table path otherwise.
// SK_SelectAesPath is for tests and benchmarks; any thread may call any
// function here, each context belonging to one thread at a time as always.
#pragma once

#include <cstdint>

enum class SK_AesPath : uint8_t { Table, Hardware };

// True when the processor has the AES instructions.
bool SK_AesHardwareAvailable();
// Makes every AES context use path from its next engine call on. Selecting
// the hardware path on a processor without the instructions changes nothing
// and returns false.
bool SK_SelectAesPath(SK_AesPath path);
SK_AesPath SK_ActiveAesPath();

// The engine's AES rows call these only while the hardware path is active.
//
// Key expansion of nk key words (4, 6 or 8) read from key into the
// 4 * (nk + 7) round-key words at w; decrypt also passes the inner round keys
// through InvMixColumns.
void aesHardwareExpandKey(uint32_t* w, const uint8_t* key, unsigned nk, bool decrypt);
// blocks whole blocks from in to out under the schedule of roundKeyWords
// (44, 52 or 60) words at roundKeys, as the engine keeps it in its context;
// CBC chains through the 16 bytes at chainValue. out may equal in, or lie
// before it.
void aesHardwareBlocks(const uint32_t* roundKeys, uint64_t roundKeyWords, uint8_t* chainValue,
                       bool cbc, bool encrypt, const uint8_t* in, uint8_t* out, uint64_t blocks);

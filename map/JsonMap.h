// JsonMap: the parameter map's storage. Parses a request's JSON text into a
// sorted QuillmarkJsonMap, makes empty maps, adds entries, looks keys up,
// serialises answers and releases maps. The byte layout is the adapters'
// interface (QuillmarkJsonMap.h): the map block comes from calloc and every
// key, value, binaryValue and jsonText is its own malloc block.
//
// No process-wide state. A map is used by one thread at a time; nothing here
// locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "QuillmarkJsonMap.h"

// A new empty map (a zero-filled block), or null when it cannot be
// allocated. Release it with QuillmarkJsonFinal or hold it in a handle.
QuillmarkJsonMap* newQuillmarkJsonMap();

// Releases the map and everything it owns; the pointer is null afterwards.
void QuillmarkJsonFinal(QuillmarkJsonMap*& map) noexcept;

struct QuillmarkJsonMapDeleter {
    void operator()(QuillmarkJsonMap* map) const noexcept { QuillmarkJsonFinal(map); }
};
// A map with exactly one owner.
using QuillmarkJsonMapHandle = std::unique_ptr<QuillmarkJsonMap, QuillmarkJsonMapDeleter>;

// New map from JSON text (at most 128 members), or null with the parse error
// lines. Release with QuillmarkJsonFinal.
QuillmarkJsonMap* getQuillmarkJsonMap(const char* jsonText);
// Adds or replaces an entry; a new key is dropped when the map is full. The
// stored key keeps the case it was first added with. Always 0.
int addQuillmarkJsonMapUnit(QuillmarkJsonMap* map, const char* key, const char* value);
int addQuillmarkJsonMapUnit(QuillmarkJsonMap* map, const char* key, int value);
int addQuillmarkJsonMapUnit(QuillmarkJsonMap* map, const char* key, const unsigned char* bytes,
                            uint64_t length);
// Sets value as the text of every entry whose key matches key without
// regard to case, writing the key as given and dropping a byte value beside
// it; adds the entry when there is none. False when the map is full and holds
// no such entry, or memory runs out.
bool setQuillmarkJsonMapEntries(QuillmarkJsonMap* map, const char* key, const char* value);
// Heap copy of the value of probe.key within entries low..high (clamped to
// the entries in use), or null. A byte value comes back as its bytes and a NUL.
char* BinarySearchQuillmarkJsonMap(QuillmarkJsonMap* map, QuillmarkJsonUnit probe, int low,
                                   int high);
int compareQuillmarkJsonUnit(const void* a, const void* b);
// {"k": "v", ...} with values as they are or in Base64 (entries without a
// text value left out). Throws std::bad_alloc when memory runs out. The text
// carries the map's values: a caller wipes it when they may be secrets.
std::string getQuillmarkMapString(const QuillmarkJsonMap& map, bool base64Values);

// Entries in use: the count, never more than the capacity even for a block
// damaged outside the service.
std::size_t usedQuillmarkJsonUnits(const QuillmarkJsonMap* map);
// Heap copy of the value of key over the whole map, or null.
char* lookupQuillmarkJsonMap(QuillmarkJsonMap* map, const char* key);
// The entry of key (matched without regard to case) over the whole map, or
// null; no copy and no report. The entry lives as long as the map is not
// changed.
const QuillmarkJsonUnit* findQuillmarkJsonUnit(const QuillmarkJsonMap* map, const char* key);

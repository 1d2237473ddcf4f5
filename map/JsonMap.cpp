// JsonMap: the parameter map's storage (contracts in map/JsonMap.h).
#include "map/JsonMap.h"

#include <strings.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#define JSMN_STATIC
#include <jsmn.h>

#include "util/Console.h"
#include "util/Encoding.h"
#include "util/Memory.h"

namespace {

const char* const kUnit = "Json";

// One object token plus a key and a value token for each of 128 members.
constexpr unsigned int kTokenRoom = 1 + 2 * QUILLMARK_JSON_MAP_CAPACITY;

char* copyText(const char* text) { return copyBytes(text, std::strlen(text)); }

void sortEntries(QuillmarkJsonMap* map) {
    std::qsort(map->units, usedQuillmarkJsonUnits(map), sizeof(QuillmarkJsonUnit),
               compareQuillmarkJsonUnit);
}

// Stores a new entry after the last one (the map takes the heap blocks) and
// restores the key order. The caller has checked that the map is not full.
void appendEntry(QuillmarkJsonMap* map, char* key, char* value, unsigned char* bytes,
                 uint64_t length) {
    assert(map->count < QUILLMARK_JSON_MAP_CAPACITY);
    QuillmarkJsonUnit& unit = map->units[map->count];
    unit.key = key;
    unit.value = value;
    unit.binaryValue = bytes;
    unit.binaryLength = length;
    map->count++;
    sortEntries(map);
}

// The null checks of adding and lookup, with their reports.
bool mapAndKeyGiven(const QuillmarkJsonMap* map, const char* key, int line) {
    if (map == nullptr) {
        reportNullParameter("inputQuillmarkJson", kUnit, line);
        return false;
    }
    if (key == nullptr) {
        reportNullParameter("Key", kUnit, line);
        return false;
    }
    return true;
}

// Index of the entry whose key equals key without regard to case, or -1.
long findEntry(const QuillmarkJsonMap* map, const char* key) {
    const std::size_t count = usedQuillmarkJsonUnits(map);
    for (std::size_t i = 0; i < count; ++i) {
        if (map->units[i].key != nullptr && strcasecmp(map->units[i].key, key) == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

}  // namespace

QuillmarkJsonMap* newQuillmarkJsonMap() {
    return static_cast<QuillmarkJsonMap*>(std::calloc(1, sizeof(QuillmarkJsonMap)));
}

std::size_t usedQuillmarkJsonUnits(const QuillmarkJsonMap* map) {
    return map->count < QUILLMARK_JSON_MAP_CAPACITY ? static_cast<std::size_t>(map->count)
                                                    : QUILLMARK_JSON_MAP_CAPACITY;
}

char* lookupQuillmarkJsonMap(QuillmarkJsonMap* map, const char* key) {
    QuillmarkJsonUnit probe{};
    probe.key = const_cast<char*>(key);
    return BinarySearchQuillmarkJsonMap(map, probe, 0,
                                        static_cast<int>(usedQuillmarkJsonUnits(map)) - 1);
}

// ---- parsing ------------------------------------------------------------------

// The token boundaries alone decide the entries: tokens are paired from the
// end of the list, token 0 (the outer object) is never used, and a nested
// object or array gives its raw text as a value beside its own members.
QuillmarkJsonMap* getQuillmarkJsonMap(const char* jsonText) {
    if (jsonText == nullptr) {
        reportNullParameter("inputJsonStr", kUnit, __LINE__);
        return nullptr;
    }
    const std::size_t length = std::strlen(jsonText);
    jsmn_parser parser;
    jsmn_init(&parser);
    jsmntok_t tokens[kTokenRoom];
    const int tokenCount = jsmn_parse(&parser, jsonText, length, tokens, kTokenRoom);
    if (tokenCount < 2) {
        printfColorErrorLine("", "jsmn parse error");
        // A body that does not parse may still hold a PIN or a secret: it is
        // reported by its length, never by its text.
        const std::string size = std::to_string(length) + " bytes";
        printfColorErrorLine("Error json: ", size.c_str());
        return nullptr;
    }

    QuillmarkJsonMap* map = newQuillmarkJsonMap();
    if (map == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    bool complete = true;
    for (int n = tokenCount - 2; n >= 1; n -= 2) {
        const jsmntok_t& keyToken = tokens[n];
        const jsmntok_t& valueToken = tokens[n + 1];
        char* key = copyBytes(jsonText + keyToken.start,
                              static_cast<std::size_t>(keyToken.end - keyToken.start));
        if (key == nullptr) {
            reportMemoryFail(kUnit, __LINE__);
            complete = false;
            break;
        }
        const Quillmark::WipedText raw(
            copyBytes(jsonText + valueToken.start,
                      static_cast<std::size_t>(valueToken.end - valueToken.start)));
        char* value = raw != nullptr ? Base64DecodeFix(raw.get()) : nullptr;
        if (value == nullptr) {
            // A parsed entry always carries a text value; without one it is
            // left out and parsing stops as for a failed key.
            wipeAndFree(key);
            reportMemoryFail(kUnit, __LINE__);
            complete = false;
            break;
        }
        assert(map->count < QUILLMARK_JSON_MAP_CAPACITY);
        QuillmarkJsonUnit& unit = map->units[map->count];
        unit.key = key;
        unit.value = value;
        map->count++;
    }
    sortEntries(map);
    if (complete) {
        map->jsonText = copyBytes(jsonText, length);
        if (map->jsonText == nullptr) reportMemoryFail(kUnit, __LINE__);
    }
    return map;
}

int compareQuillmarkJsonUnit(const void* a, const void* b) {
    const char* keyA = static_cast<const QuillmarkJsonUnit*>(a)->key;
    const char* keyB = static_cast<const QuillmarkJsonUnit*>(b)->key;
    const int order = strcasecmp(keyA != nullptr ? keyA : "", keyB != nullptr ? keyB : "");
    return (order > 0) - (order < 0);
}

// ---- adding -------------------------------------------------------------------

int addQuillmarkJsonMapUnit(QuillmarkJsonMap* map, const char* key, const char* value) {
    if (!mapAndKeyGiven(map, key, __LINE__)) return 0;
    char* valueCopy = nullptr;
    if (value != nullptr) {
        valueCopy = copyText(value);
        if (valueCopy == nullptr) {
            reportMemoryFail(kUnit, __LINE__);
            return 0;
        }
    }
    const long found = findEntry(map, key);
    if (found >= 0) {
        // The stored key keeps the letter case it was first added with.
        wipeAndFree(map->units[found].value);
        map->units[found].value = valueCopy;
        return 0;
    }
    if (map->count >= QUILLMARK_JSON_MAP_CAPACITY) {
        std::free(valueCopy);
        return 0;
    }
    char* keyCopy = copyText(key);
    if (keyCopy == nullptr) {
        std::free(valueCopy);
        reportMemoryFail(kUnit, __LINE__);
        return 0;
    }
    appendEntry(map, keyCopy, valueCopy, nullptr, 0);
    return 0;
}

int addQuillmarkJsonMapUnit(QuillmarkJsonMap* map, const char* key, int value) {
    char text[64];
    std::snprintf(text, sizeof text, "%d", value);
    return addQuillmarkJsonMapUnit(map, key, text);
}

int addQuillmarkJsonMapUnit(QuillmarkJsonMap* map, const char* key, const unsigned char* bytes,
                            uint64_t length) {
    if (!mapAndKeyGiven(map, key, __LINE__)) return 0;
    if (length == 0) return 0;
    if (bytes == nullptr) {
        reportNullParameter("inputValue", kUnit, __LINE__);
        return 0;
    }
    const long found = findEntry(map, key);
    if (found < 0 && map->count >= QUILLMARK_JSON_MAP_CAPACITY) return 0;

    auto* copy = static_cast<unsigned char*>(length < SIZE_MAX ? std::malloc(length) : nullptr);
    if (copy == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return 0;
    }
    std::memcpy(copy, bytes, length);
    if (found >= 0) {
        // The text value of the entry stays as it is.
        wipeBytesAndFree(map->units[found].binaryValue, map->units[found].binaryLength);
        map->units[found].binaryValue = copy;
        map->units[found].binaryLength = length;
        return 0;
    }
    char* keyCopy = copyText(key);
    if (keyCopy == nullptr) {
        std::free(copy);
        reportMemoryFail(kUnit, __LINE__);
        return 0;
    }
    appendEntry(map, keyCopy, nullptr, copy, length);
    return 0;
}

// A parsed map may hold one key several times (repeated members, members of
// nested objects), and a lookup may land on any of them: every one is set, so
// that no copy the page wrote survives, not even when memory runs out (the
// entry is then left without a text). The key is written as given, and a
// byte value beside the text goes, so that every lookup reads the new text.
bool setQuillmarkJsonMapEntries(QuillmarkJsonMap* map, const char* key, const char* value) {
    if (!mapAndKeyGiven(map, key, __LINE__)) return false;
    if (value == nullptr) {
        reportNullParameter("inputValue", kUnit, __LINE__);
        return false;
    }
    const std::size_t count = usedQuillmarkJsonUnits(map);
    bool found = false;
    bool complete = true;
    for (std::size_t i = 0; i < count; ++i) {
        QuillmarkJsonUnit& unit = map->units[i];
        if (unit.key == nullptr || strcasecmp(unit.key, key) != 0) continue;
        found = true;
        wipeAndFree(unit.value);
        unit.value = copyText(value);
        wipeBytesAndFree(unit.binaryValue, unit.binaryLength);
        unit.binaryValue = nullptr;
        unit.binaryLength = 0;
        // Case-blind equal keys keep their place in the order.
        char* keyCopy = copyText(key);
        if (keyCopy != nullptr) {
            wipeAndFree(unit.key);
            unit.key = keyCopy;
        }
        if (unit.value == nullptr || keyCopy == nullptr) {
            reportMemoryFail(kUnit, __LINE__);
            complete = false;
        }
    }
    if (found) return complete;
    if (count >= QUILLMARK_JSON_MAP_CAPACITY) return false;
    addQuillmarkJsonMapUnit(map, key, value);
    return findEntry(map, key) >= 0;
}

// ---- lookup -------------------------------------------------------------------

// The range is clamped to the entries in use, so no caller's low or high can
// reach outside them. A byte value is returned as its binaryLength bytes with
// one NUL after them: callers that know the length get exactly the bytes, and
// the getters, which read every value as text, never run past the block.
namespace {

// The entry whose key matches key without regard to case within entries
// low..high (both within the entries in use), or null.
const QuillmarkJsonUnit* searchUnits(const QuillmarkJsonMap* map, const char* key, int low,
                                     int high) {
    QuillmarkJsonUnit probe{};
    probe.key = const_cast<char*>(key);
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        const int order = compareQuillmarkJsonUnit(&map->units[mid], &probe);
        if (order == 0) return &map->units[mid];
        if (order < 0) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return nullptr;
}

}  // namespace

const QuillmarkJsonUnit* findQuillmarkJsonUnit(const QuillmarkJsonMap* map, const char* key) {
    if (map == nullptr || key == nullptr) return nullptr;
    return searchUnits(map, key, 0, static_cast<int>(usedQuillmarkJsonUnits(map)) - 1);
}

char* BinarySearchQuillmarkJsonMap(QuillmarkJsonMap* map, QuillmarkJsonUnit probe, int low,
                                   int high) {
    if (!mapAndKeyGiven(map, probe.key, __LINE__)) return nullptr;
    const int last = static_cast<int>(usedQuillmarkJsonUnits(map)) - 1;
    if (low < 0) low = 0;
    if (high > last) high = last;

    const QuillmarkJsonUnit* found = searchUnits(map, probe.key, low, high);

    if (found == nullptr) return nullptr;
    char* copy = nullptr;
    if (found->value != nullptr) {
        copy = copyText(found->value);
    } else if (found->binaryValue != nullptr) {
        if (found->binaryLength >= SIZE_MAX) {
            reportMemoryFail(kUnit, __LINE__);
            return nullptr;
        }
        copy = copyBytes(reinterpret_cast<const char*>(found->binaryValue),
                         static_cast<std::size_t>(found->binaryLength));
    } else {
        return nullptr;
    }
    if (copy == nullptr) reportMemoryFail(kUnit, __LINE__);
    return copy;
}

// ---- serialisation ------------------------------------------------------------

// Keys and values are written as they are, without escaping: with Base64
// values nothing can break the quoting, and keys are the service's own names.
std::string getQuillmarkMapString(const QuillmarkJsonMap& map, bool base64Values) {
    const std::size_t count = usedQuillmarkJsonUnits(&map);
    // The encoded values, held until the text is assembled; they carry what
    // the entries carry, so they are wiped.
    Quillmark::WipedText encoded[QUILLMARK_JSON_MAP_CAPACITY];
    std::size_t total = 2;  // the braces
    for (std::size_t i = 0; i < count; ++i) {
        const QuillmarkJsonUnit& unit = map.units[i];
        if (unit.value == nullptr) continue;
        const char* value = unit.value;
        if (base64Values) {
            encoded[i].reset(Base64Encode(unit.value));
            if (encoded[i] == nullptr) throw std::bad_alloc();
            value = encoded[i].get();
        }
        // "key": "value" and ", " before it (two bytes spare for the first)
        total += 2 + std::strlen(unit.key != nullptr ? unit.key : "") + std::strlen(value) + 6;
    }

    std::string text;
    // One block, so no partial copy of the values is left behind in the heap.
    text.reserve(total);
    text += '{';
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        const QuillmarkJsonUnit& unit = map.units[i];
        if (unit.value == nullptr) continue;
        text += first ? "\"" : ", \"";
        text += unit.key != nullptr ? unit.key : "";
        text += "\": \"";
        text += base64Values ? encoded[i].get() : unit.value;
        text += '"';
        first = false;
    }
    text += '}';
    return text;
}

// ---- release ------------------------------------------------------------------

// A map carries a request's parameters (PINs, shared secrets, values for the
// store) and answers: every key, value and the JSON text are wiped before
// their blocks go back to the heap.
void QuillmarkJsonFinal(QuillmarkJsonMap*& map) noexcept {
    if (map == nullptr) return;
    const std::size_t count = usedQuillmarkJsonUnits(map);
    for (std::size_t i = 0; i < count; ++i) {
        QuillmarkJsonUnit& unit = map->units[i];
        wipeAndFree(unit.key);
        wipeAndFree(unit.value);
        wipeBytesAndFree(unit.binaryValue, unit.binaryLength);
        unit.key = nullptr;
        unit.value = nullptr;
        unit.binaryValue = nullptr;
        unit.binaryLength = 0;
    }
    wipeAndFree(map->jsonText);
    std::free(map);
    map = nullptr;
}

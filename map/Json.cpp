// Json: the parameter map. Turns a request's JSON text into a sorted
// QuillmarkJsonMap, adds entries, looks keys up, serialises answers, releases
// maps, and reads values through their value markers (typed access) and shows
// a map on the console with secrets masked.
//
// State owned here: CheckJson and ErrCode (see below) and the parameter IV, a
// constant fixed at build time. A map is used by one thread at a time; no
// function here takes a lock.
//
// Every key, value, binaryValue and jsonText of a map is its own malloc block
// and the map block itself comes from calloc: adapters built outside the
// service read the block by its byte layout (QuillmarkJsonMap.h).
#include "map/Json.h"

#include <strings.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#define JSMN_STATIC
#include <jsmn.h>

#include "crypto/AES.h"
#include "util/Tool.h"

namespace {

const char* const kUnit = "Json";

// Missing-key report of the lookup. CheckJson turns the report on; ErrCode
// holds 61016 after a reported missing key. The service never turns the check
// on and only reads both, from any thread; atomics keep those reads clean.
std::atomic<bool> CheckJson{false};
std::atomic<int> ErrCode{0};

constexpr int kKeyNotFound = 61016;
// One object token plus a key and a value token for each of 128 members.
constexpr unsigned int kTokenRoom = 1 + 2 * QUILLMARK_JSON_MAP_CAPACITY;
// Marker keys are built in buffers of this size, the parameter key cut to fit.
constexpr std::size_t kMarkerKeySize = 512;
constexpr std::size_t kSecretKeyLength = 32;

const char* const kShareSecretKey = "Quillmark_share_secret";
const char* const kEncryptMarker = "_QuillmarkEncryptFlag";
const char* const kStarMarker = "_QuillmarkFlag";
const char* const kSlashMarker = "_QuillmarkSlashFlag";
const char* const kBase64Marker = "_QuillmarkBase64Flag";
const char* const kHideMarker = "_QuillmarkHide";

// ---- parameter IV -------------------------------------------------------------
// The vector of encrypted request parameters is a build setting shared with the
// pages that encrypt them; it is decoded once, at compile time.
#ifndef QUILLMARK_PARAMETER_IV_HEX
#error "QUILLMARK_PARAMETER_IV_HEX (32 hexadecimal digits) must be defined by the build"
#endif

constexpr int hexDigitValue(char c) {
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

constexpr bool isIvText(const char* text) {
    std::size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        if (hexDigitValue(text[n]) < 0) return false;
    }
    return n == 32;
}

static_assert(isIvText(QUILLMARK_PARAMETER_IV_HEX),
              "QUILLMARK_PARAMETER_IV_HEX must be exactly 32 hexadecimal digits");

constexpr std::array<unsigned char, 16> decodeIv(const char* text) {
    std::array<unsigned char, 16> iv{};
    for (std::size_t i = 0; i < iv.size(); ++i) {
        iv[i] = static_cast<unsigned char>(hexDigitValue(text[2 * i]) * 16 +
                                           hexDigitValue(text[2 * i + 1]));
    }
    return iv;
}

constexpr std::array<unsigned char, 16> kParameterIv = decodeIv(QUILLMARK_PARAMETER_IV_HEX);

// ---- small helpers ------------------------------------------------------------

// Copies of parameter values in typed access: any of them may be the shared
// secret or a decrypted parameter, so they are wiped over their length before
// they are freed.
struct WipeFreeDeleter {
    void operator()(char* text) const noexcept { wipeAndFree(text); }
};
using WipedText = std::unique_ptr<char, WipeFreeDeleter>;

// Entries in use. A count above the capacity (a block damaged outside the
// service) never lets a loop leave the entry array.
std::size_t entryCount(const QuillmarkJsonMap* map) {
    return map->count < QUILLMARK_JSON_MAP_CAPACITY ? static_cast<std::size_t>(map->count)
                                                    : QUILLMARK_JSON_MAP_CAPACITY;
}

// malloc copy of n bytes with a NUL after them, or null.
char* copyBytes(const char* bytes, std::size_t n) {
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) return nullptr;
    if (n > 0) std::memcpy(copy, bytes, n);
    copy[n] = '\0';
    return copy;
}

char* copyText(const char* text) { return copyBytes(text, std::strlen(text)); }

void sortEntries(QuillmarkJsonMap* map) {
    std::qsort(map->units, entryCount(map), sizeof(QuillmarkJsonUnit), compareQuillmarkJsonUnit);
}

// Stores a new entry after the last one (the map takes the heap blocks) and
// restores the key order. The caller has checked that the map is not full.
void appendEntry(QuillmarkJsonMap* map, char* key, char* value, unsigned char* bytes,
                 uint64_t length) {
    QuillmarkJsonUnit& unit = map->units[map->count];
    unit.key = key;
    unit.value = value;
    unit.binaryValue = bytes;
    unit.binaryLength = length;
    map->count++;
    sortEntries(map);
}

// Index of the entry whose key equals key without regard to case, or -1.
long findEntry(const QuillmarkJsonMap* map, const char* key) {
    const std::size_t count = entryCount(map);
    for (std::size_t i = 0; i < count; ++i) {
        if (map->units[i].key != nullptr && strcasecmp(map->units[i].key, key) == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Lookup over the whole map.
char* lookup(QuillmarkJsonMap* map, const char* key) {
    QuillmarkJsonUnit probe{};
    probe.key = const_cast<char*>(key);
    return BinarySearchQuillmarkJsonMap(map, probe, 0, static_cast<int>(entryCount(map)) - 1);
}

// key + suffix in a marker-key buffer; the key is cut so that the whole name
// fits in 511 characters.
void formatMarkerKey(char (&buffer)[kMarkerKeySize], const char* key, const char* suffix) {
    const std::size_t room = kMarkerKeySize - 1 - std::strlen(suffix);
    const std::size_t keyLength = std::strlen(key);
    const int cut = static_cast<int>(keyLength < room ? keyLength : room);
    std::snprintf(buffer, sizeof buffer, "%.*s%s", cut, key, suffix);
}

// A marker is set when its entry's raw value is "true" in any letter case.
bool isMarkerSet(QuillmarkJsonMap* map, const char* key, const char* suffix) {
    char name[kMarkerKeySize];
    formatMarkerKey(name, key, suffix);
    const auto value = Quillmark::to_c_unique(lookup(map, name));
    return value != nullptr && strcasecmp(value.get(), "true") == 0;
}

// Set while this thread shows a map. Showing a map reads every hide marker
// through the bool getter; a hide marker that is itself marked encrypted sends
// that getter into the decryption, which shows the map first. The decryption
// skips its display while this flag is set, so the two never call each other
// without end.
thread_local bool displayingMap = false;

// Decrypts the hexadecimal cipher text with the first 32 bytes of the shared
// secret and the parameter IV; null (with its report) when that fails.
char* decryptParameter(QuillmarkJsonMap* map, const char* value) {
    if (!displayingMap) showQuillmarkJsonMap(map);
    printfColorLine("find key: ", kShareSecretKey);

    const WipedText secret(lookup(map, kShareSecretKey));
    // A secret shorter than the key holds no key: it fails like a wrong key.
    if (secret == nullptr || std::strlen(secret.get()) < kSecretKeyLength) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    const auto cipher = Quillmark::to_c_unique(HexDecode(value));
    if (cipher == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    int plainLength = 0;
    char* plain = AES256_Decrypt_CBC(reinterpret_cast<const unsigned char*>(cipher.get()),
                                     std::strlen(value) / 2,
                                     reinterpret_cast<const unsigned char*>(secret.get()),
                                     kParameterIv.data(), plainLength);
    if (plain == nullptr) reportMemoryFail(kUnit, __LINE__);
    return plain;
}

// Applies the markers of key and returns the fixed text; null only on
// allocation failure. The result may be a decrypted secret.
WipedText fixedValue(QuillmarkJsonMap* map, const char* key) {
    const WipedText raw(lookup(map, key));
    if (raw == nullptr) return WipedText();
    return WipedText(fixParameter(map, key, raw.get()));
}

// Shared front of every getter: null checks, then the fixed text or null.
WipedText getterValue(QuillmarkJsonMap* map, const char* key, int line) {
    if (map == nullptr) {
        reportNullParameter("inputQuillmarkJson", kUnit, line);
        return WipedText();
    }
    if (key == nullptr) {
        reportNullParameter("inputKey", kUnit, line);
        return WipedText();
    }
    return fixedValue(map, key);
}

// Prints one entry of the display; false when a text could not be allocated.
bool showEntry(QuillmarkJsonMap* map, const QuillmarkJsonUnit& unit) {
    const char* key = unit.key != nullptr ? unit.key : "";
    const std::size_t labelSize = std::strlen(key) + 3;
    const auto label = Quillmark::make_c_unique<char>(labelSize);
    if (label == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return false;
    }
    std::snprintf(label.get(), labelSize, "%s: ", key);
    const auto lower = Quillmark::to_c_unique(UpToLow(label.get()));
    if (lower == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return false;
    }

    if (unit.value == nullptr) {
        printfColorLine(label.get(), unit.binaryValue != nullptr ? "[binary_value]" : "[empty]");
        return true;
    }
    bool masked;
    if (strcasecmp(key, kShareSecretKey) == 0) {
        masked = true;
    } else if (std::strstr(lower.get(), "quillmark") != nullptr) {
        masked = false;
    } else if (std::strstr(lower.get(), "pin") != nullptr ||
               std::strstr(lower.get(), "pw") != nullptr ||
               std::strstr(lower.get(), "pass") != nullptr) {
        masked = true;
    } else {
        char hide[kMarkerKeySize];
        formatMarkerKey(hide, key, kHideMarker);
        masked = getQuillmarkJsonBoolType(map, hide);
    }
    if (!masked) {
        printfColorLine(label.get(), unit.value);
        return true;
    }
    const std::size_t length = std::strlen(unit.value);
    const auto mask = Quillmark::make_c_unique<char>(length + 1);
    if (mask == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return false;
    }
    std::memset(mask.get(), '*', length);
    mask.get()[length] = '\0';
    printfColorLine(label.get(), mask.get());
    return true;
}

}  // namespace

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
        printfColorErrorLine("Error json: ", jsonText);
        return nullptr;
    }

    auto* map = static_cast<QuillmarkJsonMap*>(std::calloc(1, sizeof(QuillmarkJsonMap)));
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
        const auto raw = Quillmark::to_c_unique(copyBytes(
            jsonText + valueToken.start, static_cast<std::size_t>(valueToken.end - valueToken.start)));
        char* value = raw != nullptr ? Base64DecodeFix(raw.get()) : nullptr;
        if (value == nullptr) {
            // A parsed entry always carries a text value; without one it is
            // left out and parsing stops as for a failed key.
            std::free(key);
            reportMemoryFail(kUnit, __LINE__);
            complete = false;
            break;
        }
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
    if (map == nullptr) {
        reportNullParameter("inputQuillmarkJson", kUnit, __LINE__);
        return 0;
    }
    if (key == nullptr) {
        reportNullParameter("Key", kUnit, __LINE__);
        return 0;
    }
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
        std::free(map->units[found].value);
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
    if (map == nullptr) {
        reportNullParameter("inputQuillmarkJson", kUnit, __LINE__);
        return 0;
    }
    if (key == nullptr) {
        reportNullParameter("Key", kUnit, __LINE__);
        return 0;
    }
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
        std::free(map->units[found].binaryValue);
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

// ---- lookup -------------------------------------------------------------------

// The range is clamped to the entries in use, so no caller's low or high can
// reach outside them. A byte value is returned as its binaryLength bytes with
// one NUL after them: callers that know the length get exactly the bytes, and
// the getters, which read every value as text, never run past the block.
char* BinarySearchQuillmarkJsonMap(QuillmarkJsonMap* map, QuillmarkJsonUnit probe, int low,
                                   int high) {
    if (map == nullptr) {
        reportNullParameter("inputQuillmarkJson", kUnit, __LINE__);
        return nullptr;
    }
    if (probe.key == nullptr) {
        reportNullParameter("Key", kUnit, __LINE__);
        return nullptr;
    }
    const int last = static_cast<int>(entryCount(map)) - 1;
    if (low < 0) low = 0;
    if (high > last) high = last;

    const QuillmarkJsonUnit* found = nullptr;
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        const int order = compareQuillmarkJsonUnit(&map->units[mid], &probe);
        if (order == 0) {
            found = &map->units[mid];
            break;
        }
        if (order < 0) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }

    if (found == nullptr) {
        if (CheckJson.load() && std::strstr(probe.key, "Quillmark") == nullptr &&
            std::strstr(probe.key, "topui") == nullptr) {
            printfColorWarningLine("Json map key not found: ", probe.key);
            ErrCode.store(kKeyNotFound);
        }
        return nullptr;
    }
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

void setJsonCheck(bool on) {
    CheckJson.store(on);
    if (on) ErrCode.store(0);
}

int getJsonErrorCode() { return ErrCode.load(); }

// ---- serialisation ------------------------------------------------------------

// Keys and values are written as they are, without escaping: with Base64
// values nothing can break the quoting, and keys are the service's own names.
char* getQuillmarkMapString(QuillmarkJsonMap* map, bool base64Values) {
    if (map == nullptr) {
        reportNullParameter("inputQuillmarkJson", kUnit, __LINE__);
        return nullptr;
    }
    const std::size_t count = entryCount(map);
    // The encoded values, held until the text is assembled.
    Quillmark::c_unique<char> encoded[QUILLMARK_JSON_MAP_CAPACITY];
    std::size_t total = 2;  // the braces
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        const QuillmarkJsonUnit& unit = map->units[i];
        if (unit.value == nullptr) continue;
        const char* value = unit.value;
        if (base64Values) {
            encoded[i] = Quillmark::to_c_unique(Base64Encode(unit.value));
            if (encoded[i] == nullptr) {
                reportMemoryFail(kUnit, __LINE__);
                return nullptr;
            }
            value = encoded[i].get();
        }
        // "key": "value" plus ", " before every entry but the first
        total += (first ? 0 : 2) + std::strlen(unit.key != nullptr ? unit.key : "") +
                 std::strlen(value) + 6;
        first = false;
    }

    char* text = static_cast<char*>(std::malloc(total + 1));
    if (text == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    char* out = text;
    const auto append = [&out](const char* piece) {
        const std::size_t n = std::strlen(piece);
        std::memcpy(out, piece, n);
        out += n;
    };
    append("{");
    first = true;
    for (std::size_t i = 0; i < count; ++i) {
        const QuillmarkJsonUnit& unit = map->units[i];
        if (unit.value == nullptr) continue;
        append(first ? "\"" : ", \"");
        append(unit.key != nullptr ? unit.key : "");
        append("\": \"");
        append(base64Values ? encoded[i].get() : unit.value);
        append("\"");
        first = false;
    }
    append("}");
    *out = '\0';
    return text;
}

// ---- release ------------------------------------------------------------------

void QuillmarkJsonFinal(QuillmarkJsonMap*& map) noexcept {
    if (map == nullptr) return;
    const std::size_t count = entryCount(map);
    for (std::size_t i = 0; i < count; ++i) {
        QuillmarkJsonUnit& unit = map->units[i];
        std::free(unit.key);
        std::free(unit.value);
        std::free(unit.binaryValue);
        unit.key = nullptr;
        unit.value = nullptr;
        unit.binaryValue = nullptr;
        unit.binaryLength = 0;
    }
    std::free(map->jsonText);
    std::free(map);
    map = nullptr;
}

// ---- typed access ---------------------------------------------------------------

// Only the first marker that is set applies, in the order encrypted, star,
// slash, Base64. A marked value that cannot be decoded is given back as sent.
char* fixParameter(QuillmarkJsonMap* map, const char* key, const char* value) {
    if (map == nullptr) {
        reportNullParameter("inputQuillmarkJson", kUnit, __LINE__);
        return nullptr;
    }
    if (key == nullptr) {
        reportNullParameter("inputKey", kUnit, __LINE__);
        return nullptr;
    }
    if (value == nullptr) {
        reportNullParameter("inputValue", kUnit, __LINE__);
        return nullptr;
    }

    char* result = nullptr;
    if (isMarkerSet(map, key, kEncryptMarker)) {
        result = decryptParameter(map, value);
    } else if (isMarkerSet(map, key, kStarMarker)) {
        result = replace(value, "*", "\\");
        if (result == nullptr) reportMemoryFail(kUnit, __LINE__);
    } else if (isMarkerSet(map, key, kSlashMarker)) {
        result = replace(value, "==QuillmarkSlash==", "\\");
        if (result == nullptr) reportMemoryFail(kUnit, __LINE__);
    } else if (isMarkerSet(map, key, kBase64Marker)) {
        result = Base64Decode(value);
        if (result == nullptr) reportMemoryFail(kUnit, __LINE__);
    }
    if (result != nullptr) return result;

    result = copyText(value);
    if (result == nullptr) reportMemoryFail(kUnit, __LINE__);
    return result;
}

char* getQuillmarkJsonCharType(QuillmarkJsonMap* map, const char* key) {
    if (map == nullptr) {
        reportNullParameter("inputQuillmarkJson", kUnit, __LINE__);
        return nullptr;
    }
    if (key == nullptr) {
        reportNullParameter("inputKey", kUnit, __LINE__);
        return nullptr;
    }
    const WipedText raw(lookup(map, key));
    if (raw == nullptr) return nullptr;
    char* fixed = fixParameter(map, key, raw.get());
    if (fixed == nullptr) reportMemoryFail(kUnit, __LINE__);
    return fixed;
}

long getQuillmarkJsonLongType(QuillmarkJsonMap* map, const char* key) {
    const WipedText text = getterValue(map, key, __LINE__);
    if (text == nullptr) return 0;
    if (strcasecmp(text.get(), "true") == 0) return 1;
    if (strcasecmp(text.get(), "false") == 0) return 0;
    return std::strtol(text.get(), nullptr, 10);
}

int getQuillmarkJsonIntType(QuillmarkJsonMap* map, const char* key) {
    const WipedText text = getterValue(map, key, __LINE__);
    if (text == nullptr) return 0;
    if (strcasecmp(text.get(), "true") == 0) return 1;
    if (strcasecmp(text.get(), "false") == 0) return 0;
    return static_cast<int>(std::strtol(text.get(), nullptr, 10));
}

// Text that does not start with a number raises std::invalid_argument, which
// is passed on to the caller.
float getQuillmarkJsonFloatType(QuillmarkJsonMap* map, const char* key) {
    const WipedText text = getterValue(map, key, __LINE__);
    if (text == nullptr) return 0;
    return std::stof(std::string(text.get()));
}

double getQuillmarkJsonDoubleType(QuillmarkJsonMap* map, const char* key) {
    const WipedText text = getterValue(map, key, __LINE__);
    if (text == nullptr) return 0;
    return std::stod(std::string(text.get()));
}

bool getQuillmarkJsonBoolType(QuillmarkJsonMap* map, const char* key) {
    const WipedText text = getterValue(map, key, __LINE__);
    return text != nullptr && strcasecmp(text.get(), "true") == 0;
}

bool hasQuillmarkJsonKey(QuillmarkJsonMap* map, const char* key) {
    if (map == nullptr) {
        reportNullParameter("inputQuillmarkJson", kUnit, __LINE__);
        return false;
    }
    if (key == nullptr) {
        reportNullParameter("inputKey", kUnit, __LINE__);
        return false;
    }
    return WipedText(lookup(map, key)) != nullptr;
}

// ---- display --------------------------------------------------------------------

void showQuillmarkJsonMap(QuillmarkJsonMap* map) {
    printfColorLine("= DISPLAY PARAMETER", " ===== start =====");
    if (map != nullptr) {
        const bool outer = !displayingMap;
        displayingMap = true;
        const std::size_t count = entryCount(map);
        for (std::size_t i = 0; i < count; ++i) {
            if (!showEntry(map, map->units[i])) break;
        }
        if (outer) displayingMap = false;
    }
    printfColorLine("= DISPLAY PARAMETER", " ===== end =====");
}

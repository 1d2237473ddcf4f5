// TypedAccess: value markers, typed getters and the masked display
// (contracts in map/TypedAccess.h).
#include "map/TypedAccess.h"

#include <strings.h>

#include <array>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "QuillmarkAdapter.h"
#include "crypto/AES.h"
#include "map/JsonMap.h"
#include "session/ResultCodes.h"
#include "util/Console.h"
#include "util/Encoding.h"
#include "util/Hex.h"
#include "util/Memory.h"
#include "util/Text.h"

namespace {

using Quillmark::WipedText;

const char* const kUnit = "Json";
// Marker keys are built in buffers of this size, the parameter key cut to fit.
constexpr std::size_t kMarkerKeySize = 512;
constexpr std::size_t kSecretKeyLength = 32;

const char* const kShareSecretKey = "Quillmark_share_secret";
const char* const kEncryptMarker = "_QuillmarkEncryptFlag";
const char* const kStarMarker = "_QuillmarkFlag";
const char* const kSlashMarker = "_QuillmarkSlashFlag";
const char* const kBase64Marker = "_QuillmarkBase64Flag";
const char* const kHideMarker = "_QuillmarkHide";
const char* const kFunctionNameKey = "FunctionName";

// ---- parameter IV -------------------------------------------------------------
// The vector of encrypted request parameters is a build setting shared with the
// pages that encrypt them; it is decoded once, at compile time.
#ifndef QUILLMARK_PARAMETER_IV_HEX
#error "QUILLMARK_PARAMETER_IV_HEX (32 hexadecimal digits) must be defined by the build"
#endif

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

// ---- markers --------------------------------------------------------------------

// key + suffix in a marker-key buffer; the key is cut so that the whole name
// fits in 511 characters.
void formatMarkerKey(char (&buffer)[kMarkerKeySize], const char* key, const char* suffix) {
    const std::size_t suffixLength = std::strlen(suffix);
    assert(suffixLength < kMarkerKeySize);
    const std::size_t room = kMarkerKeySize - 1 - suffixLength;
    const std::size_t keyLength = std::strlen(key);
    const std::size_t cut = keyLength < room ? keyLength : room;
    std::memcpy(buffer, key, cut);
    std::memcpy(buffer + cut, suffix, suffixLength + 1);
}

// A marker is set when its entry's raw value is "true" in any letter case (a
// byte value read as text up to its first NUL). Read in place: markers are
// asked for on every parameter read.
bool isMarkerSet(QuillmarkJsonMap* map, const char* key, const char* suffix) {
    if (map == nullptr) {
        reportNullParameter("inputQuillmarkJson", kUnit, __LINE__);
        return false;
    }
    char name[kMarkerKeySize];
    formatMarkerKey(name, key, suffix);
    const QuillmarkJsonUnit* unit = findQuillmarkJsonUnit(map, name);
    if (unit == nullptr) return false;
    if (unit->value != nullptr) return strcasecmp(unit->value, "true") == 0;
    if (unit->binaryValue == nullptr) return false;
    const char* bytes = reinterpret_cast<const char*>(unit->binaryValue);
    const std::size_t length =
        unit->binaryLength < 5 ? static_cast<std::size_t>(unit->binaryLength) : 5;
    return strnlen(bytes, length) == 4 && strncasecmp(bytes, "true", 4) == 0;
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

    const WipedText secret(lookupQuillmarkJsonMap(map, kShareSecretKey));
    // A secret shorter than the key holds no key: it fails like a wrong key.
    if (secret == nullptr || std::strlen(secret.get()) < kSecretKeyLength) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    const std::string cipher = HexDecode(value);
    int plainLength = 0;
    const auto plain = AES256_Decrypt_CBC(
        reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(),
        reinterpret_cast<const unsigned char*>(secret.get()), kParameterIv.data(), plainLength);
    if (!plain) reportMemoryFail(kUnit, __LINE__);
    return plain ? copyBytes(plain->data(), plain->size()) : nullptr;
}

// ---- getters --------------------------------------------------------------------

// Shared front of every getter: the null checks, then the raw value (null
// when the key is missing). Values may be secrets, so they are wiped.
WipedText rawValue(QuillmarkJsonMap* map, const char* key, int line) {
    if (map == nullptr) {
        reportNullParameter("inputQuillmarkJson", kUnit, line);
        return WipedText();
    }
    if (key == nullptr) {
        reportNullParameter("inputKey", kUnit, line);
        return WipedText();
    }
    return WipedText(lookupQuillmarkJsonMap(map, key));
}

// The value with its markers applied; null when the key is missing or
// memory runs out. The result may be a decrypted secret.
WipedText fixedValue(QuillmarkJsonMap* map, const char* key, int line) {
    const WipedText raw = rawValue(map, key, line);
    if (raw == nullptr) return WipedText();
    return WipedText(fixParameter(map, key, raw.get()));
}

// ---- display ------------------------------------------------------------------

// The request's function name: a built-in name may mask a key of its own
// (the value the value store keeps secret), shown only by its length.
WipedText functionNameOf(QuillmarkJsonMap* map) {
    return WipedText(lookupQuillmarkJsonMap(map, kFunctionNameKey));
}

// True when the console must not show the entry's value. A hide marker masks
// the key it names whatever the key is: the exemption of "quillmark" keys
// (marker and reserved keys) only keeps them out of the pin/pw/pass rule.
bool isMasked(QuillmarkJsonMap* map, const char* key, const char* lowerLabel,
              const char* functionName) {
    if (strcasecmp(key, kShareSecretKey) == 0) return true;
    if (isMaskedByBuiltIn(functionName, key)) return true;
    char hide[kMarkerKeySize];
    formatMarkerKey(hide, key, kHideMarker);
    if (getQuillmarkJsonBoolType(map, hide)) return true;
    if (std::strstr(lowerLabel, "quillmark") != nullptr) return false;
    return std::strstr(lowerLabel, "pin") != nullptr || std::strstr(lowerLabel, "pw") != nullptr ||
           std::strstr(lowerLabel, "pass") != nullptr;
}

// Prints one entry of the display.
void showEntry(QuillmarkJsonMap* map, const QuillmarkJsonUnit& unit, const char* functionName) {
    const char* key = unit.key != nullptr ? unit.key : "";
    const std::string label = std::string(key) + ": ";

    if (unit.value == nullptr) {
        printfColorLine(label.c_str(), unit.binaryValue != nullptr ? "[binary_value]" : "[empty]");
        return;
    }
    std::string lower = label;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!isMasked(map, key, lower.c_str(), functionName)) {
        printfColorLine(label.c_str(), unit.value);
        return;
    }
    printfColorLine(label.c_str(), std::string(std::strlen(unit.value), '*').c_str());
}

// The value as its first set marker says it was written, or null when no
// marker is set or the marked text cannot be decoded.
char* decodeMarked(QuillmarkJsonMap* map, const char* key, const char* value) {
    char* result = nullptr;
    if (isMarkerSet(map, key, kEncryptMarker)) {
        result = decryptParameter(map, value);
    } else if (isMarkerSet(map, key, kStarMarker)) {
        result = newMem(replace(value, "*", "\\").c_str());
        if (result == nullptr) reportMemoryFail(kUnit, __LINE__);
    } else if (isMarkerSet(map, key, kSlashMarker)) {
        result = newMem(replace(value, "==QuillmarkSlash==", "\\").c_str());
        if (result == nullptr) reportMemoryFail(kUnit, __LINE__);
    } else if (isMarkerSet(map, key, kBase64Marker)) {
        result = Base64Decode(value);
        if (result == nullptr) reportMemoryFail(kUnit, __LINE__);
    }
    return result;
}

// decodeMarked; its decoders build strings, and a failed allocation there is
// a memory failure like any other, never an exception into an adapter.
char* markedValue(QuillmarkJsonMap* map, const char* key, const char* value) {
    try {
        return decodeMarked(map, key, value);
    } catch (const std::bad_alloc&) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
}

}  // namespace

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

    // The service writes the caller's origin under the reserved key itself;
    // a marker the page sent beside it must not turn it into another text.
    char* result = nullptr;
    if (strcasecmp(key, QUILLMARK_ORIGIN_KEY) != 0) result = markedValue(map, key, value);
    if (result != nullptr) return result;

    result = copyBytes(value, std::strlen(value));
    if (result == nullptr) reportMemoryFail(kUnit, __LINE__);
    return result;
}

char* getQuillmarkJsonCharType(QuillmarkJsonMap* map, const char* key) {
    const WipedText raw = rawValue(map, key, __LINE__);
    if (raw == nullptr) return nullptr;
    char* fixed = fixParameter(map, key, raw.get());
    if (fixed == nullptr) reportMemoryFail(kUnit, __LINE__);
    return fixed;
}

std::optional<std::string> getQuillmarkJsonText(QuillmarkJsonMap* map, const char* key) {
    const WipedText value(getQuillmarkJsonCharType(map, key));
    if (value == nullptr) return std::nullopt;
    return std::string(value.get());
}

long getQuillmarkJsonLongType(QuillmarkJsonMap* map, const char* key) {
    const WipedText text = fixedValue(map, key, __LINE__);
    if (text == nullptr) return 0;
    if (strcasecmp(text.get(), "true") == 0) return 1;
    if (strcasecmp(text.get(), "false") == 0) return 0;
    return std::strtol(text.get(), nullptr, 10);
}

int getQuillmarkJsonIntType(QuillmarkJsonMap* map, const char* key) {
    return static_cast<int>(getQuillmarkJsonLongType(map, key));
}

float getQuillmarkJsonFloatType(QuillmarkJsonMap* map, const char* key) {
    const WipedText text = fixedValue(map, key, __LINE__);
    return text == nullptr ? 0 : std::stof(std::string(text.get()));
}

double getQuillmarkJsonDoubleType(QuillmarkJsonMap* map, const char* key) {
    const WipedText text = fixedValue(map, key, __LINE__);
    return text == nullptr ? 0 : std::stod(std::string(text.get()));
}

bool getQuillmarkJsonBoolType(QuillmarkJsonMap* map, const char* key) {
    const WipedText text = fixedValue(map, key, __LINE__);
    return text != nullptr && strcasecmp(text.get(), "true") == 0;
}

bool hasQuillmarkJsonKey(QuillmarkJsonMap* map, const char* key) {
    return rawValue(map, key, __LINE__) != nullptr;
}

void showQuillmarkJsonMap(QuillmarkJsonMap* map) {
    printfColorLine("= DISPLAY PARAMETER", " ===== start =====");
    if (map != nullptr) {
        const bool outer = !displayingMap;
        displayingMap = true;
        const WipedText functionName = functionNameOf(map);
        const std::size_t count = usedQuillmarkJsonUnits(map);
        for (std::size_t i = 0; i < count; ++i) {
            showEntry(map, map->units[i], functionName.get());
        }
        if (outer) displayingMap = false;
    }
    printfColorLine("= DISPLAY PARAMETER", " ===== end =====");
}

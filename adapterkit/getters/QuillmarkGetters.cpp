// QuillmarkGetters: the C face of the service's typed getters for adapters
// (contracts in QuillmarkGetters.h). Each function forwards to the map unit
// compiled into the same static library, so an adapter applies the value
// markers with the service's own code. Owns no state; any thread may call.
#include "QuillmarkGetters.h"

#include <exception>

#include "map/Json.h"
#include "util/ServiceIdentity.h"
#include "util/Tool.h"

extern "C" {

char* QuillmarkKit_getJsonCharType(QuillmarkJsonMap* map, const char* key) {
    return getQuillmarkJsonCharType(map, key);
}

long QuillmarkKit_getJsonLongType(QuillmarkJsonMap* map, const char* key) {
    return getQuillmarkJsonLongType(map, key);
}

int QuillmarkKit_getJsonIntType(QuillmarkJsonMap* map, const char* key) {
    return getQuillmarkJsonIntType(map, key);
}

// The service's double getter raises on text that is no number; no exception
// may cross into C code, so it becomes the valid flag here.
double QuillmarkKit_getJsonDoubleType(QuillmarkJsonMap* map, const char* key, int* valid) {
    try {
        const double value = getQuillmarkJsonDoubleType(map, key);
        if (valid != nullptr) *valid = 1;
        return value;
    } catch (const std::exception&) {
        if (valid != nullptr) *valid = 0;
        return 0;
    }
}

int QuillmarkKit_getJsonBoolType(QuillmarkJsonMap* map, const char* key) {
    return getQuillmarkJsonBoolType(map, key) ? 1 : 0;
}

int QuillmarkKit_hasJsonKey(QuillmarkJsonMap* map, const char* key) {
    return hasQuillmarkJsonKey(map, key) ? 1 : 0;
}

// The line prefix of this library's console copy is set once, on the first
// line: this copy is not the service's, whose prefix the service set itself.
void QuillmarkKit_printWarningLine(const char* label, const char* value) {
    static const bool named = (setConsolePrefix(kProcessName), true);
    (void)named;
    printfColorWarningLine(label != nullptr ? label : "", value != nullptr ? value : "");
}

void QuillmarkKit_wipe(void* data, size_t n) { secureWipe(data, n); }

void QuillmarkKit_wipeAndFree(char* text) { wipeAndFree(text); }

}  // extern "C"

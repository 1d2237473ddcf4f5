// Fuzz target for the parameter map: parse arbitrary text, serialise the map
// both ways, read a few keys through the typed getters (markers included),
// show it, and release everything.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "map/Json.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The map reports on the console; the fuzzer has no use for those lines.
    FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A NUL-terminated copy, as the front end hands the parser a text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    QuillmarkJsonMap* map = getQuillmarkJsonMap(text.c_str());
    if (map == nullptr) return 0;

    (void)getQuillmarkMapString(*map, false);
    (void)getQuillmarkMapString(*map, true);

    std::string firstKey = map->count > 0 ? map->units[0].key : "";
    const char* keys[] = {firstKey.c_str(), "p", "Function", "Quillmark_share_secret"};
    for (const char* key : keys) {
        std::free(getQuillmarkJsonCharType(map, key));
        (void)getQuillmarkJsonLongType(map, key);
        (void)getQuillmarkJsonIntType(map, key);
        (void)getQuillmarkJsonBoolType(map, key);
        (void)hasQuillmarkJsonKey(map, key);
    }
    showQuillmarkJsonMap(map);

    addQuillmarkJsonMapUnit(map, "result", 0);
    const unsigned char bytes[] = {0, 1, 2};
    addQuillmarkJsonMapUnit(map, firstKey.c_str(), bytes, sizeof bytes);
    std::free(getQuillmarkJsonCharType(map, firstKey.c_str()));
    QuillmarkJsonFinal(map);
    return 0;
}

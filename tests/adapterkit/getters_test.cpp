// The adapter kit's getters library, linked alone as an adapter links it:
// values read through the C face come back with the service's value markers
// applied, and the double getter reports text that is no number instead of
// throwing into C code.
#include <gtest/gtest.h>

#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "QuillmarkGetters.h"

namespace {

struct Entry {
    const char* key;
    const char* value;
};

// A map in the adapter layout, entries sorted by key without regard to case.
QuillmarkJsonMap* makeMap(const Entry* entries, std::size_t count) {
    auto* map = static_cast<QuillmarkJsonMap*>(std::calloc(1, sizeof(QuillmarkJsonMap)));
    for (std::size_t i = 0; i < count; ++i) {
        map->units[i].key = strdup(entries[i].key);
        map->units[i].value = strdup(entries[i].value);
    }
    map->count = count;
    std::qsort(map->units, count, sizeof(QuillmarkJsonUnit), [](const void* a, const void* b) {
        return strcasecmp(static_cast<const QuillmarkJsonUnit*>(a)->key,
                          static_cast<const QuillmarkJsonUnit*>(b)->key);
    });
    return map;
}

void freeMap(QuillmarkJsonMap* map) {
    for (uint64_t i = 0; i < map->count; ++i) {
        std::free(map->units[i].key);
        std::free(map->units[i].value);
    }
    std::free(map);
}

TEST(AdapterGetters, ReadValuesThroughTheMarkers) {
    const Entry entries[] = {
        {"Path", "C:*dir"},     {"Path_QuillmarkFlag", "TRUE"},
        {"Blob", "aGVsbG8%3D"}, {"blob_QuillmarkBase64Flag", "true"},
        {"Plain", "a*b"},       {"Count", "12 apples"},
        {"Ratio", "2.5x"},      {"Word", "many"},
        {"Flag", "True"},
    };
    QuillmarkJsonMap* map = makeMap(entries, sizeof entries / sizeof entries[0]);
    const struct {
        const char* key;
        const char* text;
    } texts[] = {{"path", "C:\\dir"}, {"BLOB", "hello"}, {"Plain", "a*b"}, {"absent", nullptr}};
    for (const auto& row : texts) {
        char* text = QuillmarkKit_getJsonCharType(map, row.key);
        if (row.text == nullptr) {
            EXPECT_EQ(text, nullptr) << row.key;
        } else {
            ASSERT_NE(text, nullptr) << row.key;
            EXPECT_STREQ(text, row.text) << row.key;
        }
        QuillmarkKit_wipeAndFree(text);
    }
    EXPECT_EQ(QuillmarkKit_getJsonLongType(map, "Count"), 12);
    EXPECT_EQ(QuillmarkKit_getJsonIntType(map, "Flag"), 1);
    EXPECT_EQ(QuillmarkKit_getJsonBoolType(map, "flag"), 1);
    EXPECT_EQ(QuillmarkKit_hasJsonKey(map, "word"), 1);
    EXPECT_EQ(QuillmarkKit_hasJsonKey(map, "none"), 0);

    int valid = -1;
    EXPECT_DOUBLE_EQ(QuillmarkKit_getJsonDoubleType(map, "Ratio", &valid), 2.5);
    EXPECT_EQ(valid, 1);
    EXPECT_DOUBLE_EQ(QuillmarkKit_getJsonDoubleType(map, "Word", &valid), 0);
    EXPECT_EQ(valid, 0);
    EXPECT_DOUBLE_EQ(QuillmarkKit_getJsonDoubleType(map, "Word", nullptr), 0);
    freeMap(map);
}

}  // namespace

// The parameter map itself: what JSON bodies become, the byte layout adapters
// read, adding and replacing entries, lookups, serialisation and release.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "map/map_test_support.h"

extern "C" {
size_t quillmarkAbiMapSize(void);
size_t quillmarkAbiJsonTextOffset(void);
size_t quillmarkAbiCountOffset(void);
const char* quillmarkAbiValueAt(const QuillmarkJsonMap* map, size_t index);
}

using namespace maptest;

namespace {

std::string membersBody(int members) {
    std::string body = "{";
    for (int i = 0; i < members; ++i) {
        if (i > 0) body += ", ";
        body += "\"key" + std::to_string(i) + "\": \"value" + std::to_string(i) + "\"";
    }
    return body + "}";
}

bool isSorted(const QuillmarkJsonMap* map) {
    for (uint64_t i = 1; i < map->count; ++i) {
        if (strcasecmp(map->units[i - 1].key, map->units[i].key) > 0) return false;
    }
    return true;
}

struct ParseCase {
    const char* name;
    std::string body;
    Entries expected;  // in any order; the order is checked by isSorted
};

const std::string kLineFeedValue = "a\nb";

const ParseCase kParseCases[] = {
    {"flat strings in key order", R"({"b": "2", "A": "1"})", {{"A", "1"}, {"b", "2"}}},
    {"literals keep their text",
     R"({"n": 5, "t": true, "z": null})",
     {{"n", "5"}, {"t", "true"}, {"z", "null"}}},
    {"escaped line feed resolved", R"({"v": "a\nb"})", {{"v", kLineFeedValue}}},
    {"escaped quote resolved", R"({"v": "say \"hi\""})", {{"v", "say \"hi\""}}},
    {"doubled backslash stays doubled", R"({"v": "a\\b"})", {{"v", R"(a\\b)"}}},
    {"key keeps its escapes", R"({"k\"q": "x"})", {{R"(k\"q)", "x"}}},
    {"keys differing in case both kept",
     R"({"key": "1", "KEY": "2"})",
     {{"key", "1"}, {"KEY", "2"}}},
    {"nested object: raw text and its members",
     R"({"a": {"b": "c"}, "d": "e"})",
     {{"a", R"({"b": "c"})"}, {"b", "c"}, {"d", "e"}}},
    {"even array: raw text and its pairs",
     R"({"a": ["x", "y"], "b": "c"})",
     {{"a", R"(["x", "y"])"}, {"x", "y"}, {"b", "c"}}},
    {"odd array shifts the members before it",
     R"({"a": ["x"], "b": "c"})",
     {{R"(["x"])", "x"}, {"b", "c"}}},
    {"top-level array pairs like an object", R"(["k","v"])", {{"k", "v"}}},
    {"lone key gives an empty map", R"({"a"})", {}},
};

}  // namespace

TEST(JsonMapParse, BodiesGiveTheirEntries) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.name);
        MapPtr map = parse(c.body);
        ASSERT_NE(map, nullptr);
        Entries got = entriesOf(map.get());
        Entries expected = c.expected;
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(isSorted(map.get()));
        ASSERT_NE(map->jsonText, nullptr);
        EXPECT_STREQ(map->jsonText, c.body.c_str());
    }
}

TEST(JsonMapParse, LookupIgnoresCase) {
    MapPtr map = parse(R"({"b": "2", "A": "1"})");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(lookupText(map.get(), "a"), "1");
    EXPECT_EQ(lookupText(map.get(), "B"), "2");
    EXPECT_EQ(lookupText(map.get(), "c"), "<null>");

    MapPtr empty = parse(R"({"a"})");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count, 0u);
    EXPECT_EQ(lookupText(empty.get(), "a"), "<null>");
}

TEST(JsonMapParse, FullBodyParsesAndEveryMemberIsFound) {
    MapPtr map = parse(membersBody(128));
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->count, 128u);
    EXPECT_TRUE(isSorted(map.get()));
    for (int i = 0; i < 128; ++i) {
        const std::string key = "KEY" + std::to_string(i);
        EXPECT_EQ(lookupText(map.get(), key.c_str()), "value" + std::to_string(i)) << key;
    }
}

TEST(JsonMapParse, RefusedBodiesPrintBothErrorLinesWithTheLengthOnly) {
    const std::string refused[] = {
        "{}",
        "",
        membersBody(129),
        R"({"a": "b")",
        R"({"a": "b\q"})",
        "}",
        R"({"FunctionName":"Sign","PIN":"PINLEAK4711",}})",
    };
    for (const std::string& body : refused) {
        SCOPED_TRACE(body.substr(0, 40));
        QuillmarkJsonMap* map = reinterpret_cast<QuillmarkJsonMap*>(1);
        const std::string out = captureConsole([&] { map = getQuillmarkJsonMap(body.c_str()); });
        EXPECT_EQ(map, nullptr);
        EXPECT_NE(out.find("jsmn parse error"), std::string::npos) << out;
        const std::string errorLine = lineWith(out, "Error json: ");
        EXPECT_NE(errorLine.find(std::to_string(body.size()) + " bytes"), std::string::npos) << out;
        if (body.size() > 2) {
            EXPECT_EQ(out.find(body), std::string::npos) << out;
        }
    }
}

TEST(JsonMapLayout, ParsedBlockHasTheAdapterByteLayout) {
    EXPECT_EQ(quillmarkAbiMapSize(), sizeof(QuillmarkJsonMap));
    EXPECT_EQ(quillmarkAbiJsonTextOffset(), 4096u);
    EXPECT_EQ(quillmarkAbiCountOffset(), 4104u);

    const char* body = R"({"k": "v", "a": "1"})";
    MapPtr map = parse(body);
    ASSERT_NE(map, nullptr);
    unsigned char block[4112];
    std::memcpy(block, map.get(), sizeof block);

    uint64_t count = 0;
    std::memcpy(&count, block + 4104, 8);
    EXPECT_EQ(count, 2u);
    const char* jsonText = nullptr;
    std::memcpy(&jsonText, block + 4096, 8);
    EXPECT_STREQ(jsonText, body);

    // Entry 1 (32 bytes from the start) is k after sorting.
    const char* key = nullptr;
    const char* value = nullptr;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(1);
    uint64_t length = 99;
    std::memcpy(&key, block + 32, 8);
    std::memcpy(&value, block + 40, 8);
    std::memcpy(&bytes, block + 48, 8);
    std::memcpy(&length, block + 56, 8);
    EXPECT_STREQ(key, "k");
    EXPECT_STREQ(value, "v");
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0u);
    // Past the entries in use the block stays zero-filled.
    EXPECT_TRUE(std::all_of(block + 64, block + 4096, [](unsigned char b) { return b == 0; }));

    EXPECT_STREQ(quillmarkAbiValueAt(map.get(), 0), "1");
    EXPECT_EQ(quillmarkAbiValueAt(map.get(), 2), nullptr);
}

TEST(JsonMapAdd, ReplacingKeepsTheFirstKeyCase) {
    MapPtr map = emptyMap();
    EXPECT_EQ(addQuillmarkJsonMapUnit(map.get(), "result", "0"), 0);
    EXPECT_EQ(addQuillmarkJsonMapUnit(map.get(), "Result", "1"), 0);
    ASSERT_EQ(map->count, 1u);
    EXPECT_STREQ(map->units[0].key, "result");
    EXPECT_STREQ(map->units[0].value, "1");

    addQuillmarkJsonMapUnit(map.get(), "number", -42);
    EXPECT_EQ(lookupText(map.get(), "NUMBER"), "-42");

    // A null text value stores an entry without text.
    addQuillmarkJsonMapUnit(map.get(), "result", static_cast<const char*>(nullptr));
    EXPECT_EQ(map->count, 2u);
    EXPECT_EQ(lookupText(map.get(), "result"), "<null>");
}

TEST(JsonMapAdd, EntriesStaySortedAndFullMapIgnoresNewKeys) {
    MapPtr map = emptyMap();
    // Reverse order: every addition moves all entries.
    for (int i = 127; i >= 0; --i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%03d", i);
        addQuillmarkJsonMapUnit(map.get(), key, i);
    }
    ASSERT_EQ(map->count, 128u);
    EXPECT_TRUE(isSorted(map.get()));
    for (int i = 0; i < 128; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "K%03d", i);
        EXPECT_EQ(lookupText(map.get(), key), std::to_string(i)) << key;
    }

    EXPECT_EQ(addQuillmarkJsonMapUnit(map.get(), "extra", "x"), 0);
    const unsigned char byte = 7;
    EXPECT_EQ(addQuillmarkJsonMapUnit(map.get(), "extraBytes", &byte, 1), 0);
    EXPECT_EQ(map->count, 128u);
    EXPECT_EQ(lookupText(map.get(), "extra"), "<null>");
    EXPECT_EQ(lookupText(map.get(), "extraBytes"), "<null>");
    // An existing key can still be replaced.
    addQuillmarkJsonMapUnit(map.get(), "k127", "last");
    EXPECT_EQ(lookupText(map.get(), "k127"), "last");
}

TEST(JsonMapAdd, ByteValuesComeBackExactly) {
    MapPtr map = emptyMap();
    const unsigned char bytes[] = {0x00, 0xFF, 'a', 0x01};
    addQuillmarkJsonMapUnit(map.get(), "blob", bytes, sizeof bytes);
    addQuillmarkJsonMapUnit(map.get(), "text", "t");
    addQuillmarkJsonMapUnit(map.get(), "text", bytes, sizeof bytes);  // text stays first
    addQuillmarkJsonMapUnit(map.get(), "none", bytes, 0);             // length 0: nothing
    ASSERT_EQ(map->count, 2u);

    QuillmarkJsonUnit probe{};
    probe.key = const_cast<char*>("BLOB");
    char* found = BinarySearchQuillmarkJsonMap(map.get(), probe, 0, 1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::memcmp(found, bytes, sizeof bytes), 0);
    std::free(found);
    EXPECT_EQ(lookupText(map.get(), "text"), "t");
    EXPECT_EQ(map->units[1].binaryLength, sizeof bytes);

    const unsigned char other[] = {'x', 'y'};
    addQuillmarkJsonMapUnit(map.get(), "blob", other, sizeof other);
    EXPECT_EQ(map->units[0].binaryLength, 2u);
    EXPECT_EQ(std::memcmp(map->units[0].binaryValue, other, 2), 0);
}

// Setting a key reaches every entry of that key a parsed map holds (repeated
// members, a nested object's members), whatever their case, and leaves no
// byte value behind; a map without the key gets it unless it is full.
TEST(JsonMapSet, EveryEntryOfTheKeyIsSet) {
    MapPtr map = parse(R"({"who": "a", "WHO": "b", "nested": {"Who": "c"}, "other": "kept"})");
    ASSERT_NE(map, nullptr);
    const unsigned char bytes[] = {1, 2};
    addQuillmarkJsonMapUnit(map.get(), "wHo", bytes, sizeof bytes);
    EXPECT_TRUE(setQuillmarkJsonMapEntries(map.get(), "Who", "set"));
    int seen = 0;
    for (uint64_t i = 0; i < map->count; ++i) {
        const QuillmarkJsonUnit& unit = map->units[i];
        if (strcasecmp(unit.key, "who") != 0) continue;
        ++seen;
        EXPECT_STREQ(unit.key, "Who");
        EXPECT_STREQ(unit.value, "set");
        EXPECT_EQ(unit.binaryValue, nullptr);
    }
    EXPECT_EQ(seen, 3);
    EXPECT_TRUE(isSorted(map.get()));
    EXPECT_EQ(lookupText(map.get(), "other"), "kept");

    MapPtr empty = emptyMap();
    EXPECT_TRUE(setQuillmarkJsonMapEntries(empty.get(), "Who", "added"));
    EXPECT_EQ(entriesOf(empty.get()), (Entries{{"Who", "added"}}));

    MapPtr full = emptyMap();
    for (int i = 0; i < QUILLMARK_JSON_MAP_CAPACITY; ++i) {
        addQuillmarkJsonMapUnit(full.get(), ("k" + std::to_string(i)).c_str(), i);
    }
    EXPECT_FALSE(setQuillmarkJsonMapEntries(full.get(), "Who", "lost"));
    EXPECT_EQ(lookupText(full.get(), "Who"), "<null>");
    EXPECT_TRUE(setQuillmarkJsonMapEntries(full.get(), "K7", "replaced"));
    EXPECT_EQ(lookupText(full.get(), "k7"), "replaced");
}

TEST(JsonMapLookup, RangeBeyondTheEntriesStaysInside) {
    MapPtr full = emptyMap();
    for (int i = 0; i < 128; ++i)
        addQuillmarkJsonMapUnit(full.get(), ("k" + std::to_string(i)).c_str(), i);
    QuillmarkJsonUnit probe{};
    probe.key = const_cast<char*>("zzz");  // sorts after every entry
    EXPECT_EQ(BinarySearchQuillmarkJsonMap(full.get(), probe, 0, 1000), nullptr);
    probe.key = const_cast<char*>("k5");
    EXPECT_EQ(take(BinarySearchQuillmarkJsonMap(full.get(), probe, -10, 1000)), "5");

    MapPtr empty = emptyMap();
    EXPECT_EQ(BinarySearchQuillmarkJsonMap(empty.get(), probe, 0, 0), nullptr);
}

TEST(JsonMapString, SerialisedForm) {
    struct Case {
        const char* name;
        bool base64;
        std::vector<std::pair<const char*, const char*>> adds;
        const char* expected;
    };
    const Case cases[] = {
        {"empty map", false, {}, "{}"},
        {"empty map in Base64", true, {}, "{}"},
        {"key order, one blank after colon and comma",
         false,
         {{"b", "2"}, {"a", "1"}, {"c", "x y"}},
         R"({"a": "1", "b": "2", "c": "x y"})"},
        {"answer form", true, {{"result", "0"}}, R"({"result": "MA=="})"},
        {"empty value in Base64", true, {{"e", ""}, {"f", "ab"}}, R"({"e": "", "f": "YWI="})"},
        {"entries without text skipped",
         false,
         {{"a", nullptr}, {"b", "2"}, {"c", nullptr}},
         R"({"b": "2"})"},
        {"written verbatim", false, {{"q", "a\"b\\c"}}, "{\"q\": \"a\"b\\c\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapPtr map = emptyMap();
        for (const auto& add : c.adds) addQuillmarkJsonMapUnit(map.get(), add.first, add.second);
        EXPECT_EQ(getQuillmarkMapString(*map, c.base64), c.expected);
    }

    MapPtr bytesOnly = emptyMap();
    const unsigned char bytes[] = {1, 2};
    addQuillmarkJsonMapUnit(bytesOnly.get(), "blob", bytes, 2);
    EXPECT_EQ(getQuillmarkMapString(*bytesOnly, true), "{}");
}

TEST(JsonMapString, ParsedMapRoundTrips) {
    MapPtr map = parse(membersBody(128));
    ASSERT_NE(map, nullptr);
    const std::string text = getQuillmarkMapString(*map, false);
    MapPtr again = parse(text);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(entriesOf(again.get()), entriesOf(map.get()));
}

TEST(JsonMapFinal, NullIsSafeAndPointerIsCleared) {
    QuillmarkJsonMap* map = nullptr;
    QuillmarkJsonFinal(map);
    EXPECT_EQ(map, nullptr);

    map = getQuillmarkJsonMap(R"({"a": "1"})");
    ASSERT_NE(map, nullptr);
    const unsigned char bytes[] = {9};
    addQuillmarkJsonMapUnit(map, "b", bytes, 1);
    QuillmarkJsonFinal(map);  // leaks or double frees show under the sanitizers
    EXPECT_EQ(map, nullptr);
}

TEST(JsonMapNulls, NullArgumentsAreReportedAndChangeNothing) {
    const std::string out = captureConsole([] {
        EXPECT_EQ(getQuillmarkJsonMap(nullptr), nullptr);
        EXPECT_EQ(addQuillmarkJsonMapUnit(nullptr, "k", "v"), 0);
    });
    EXPECT_NE(out.find("Parameter inputJsonStr is null at Json"), std::string::npos) << out;
    EXPECT_NE(out.find("Parameter inputQuillmarkJson is null at Json"), std::string::npos);

    MapPtr map = emptyMap();
    const std::string keyOut = captureConsole([&] {
        addQuillmarkJsonMapUnit(map.get(), nullptr, "v");
        addQuillmarkJsonMapUnit(map.get(), nullptr, 5);
    });
    EXPECT_EQ(map->count, 0u);
    EXPECT_EQ(occurrences(keyOut, "Parameter Key is null at Json"), 2u) << keyOut;
}

// Typed access: the getters, the value markers (star, slash, Base64,
// encrypted) and the masked display of a map. Encrypted parameters are made
// here with mbed TLS, the way a page makes them: AES-256-CBC, PKCS#7, the
// first 32 bytes of the shared secret as key and the service's parameter IV.
#include <mbedtls/aes.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmarkAdapter.h"
#include "map/map_test_support.h"

using namespace maptest;

namespace {

const std::string kSecret = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes

std::vector<unsigned char> parameterIv() {
    const char* hex = QUILLMARK_PARAMETER_IV_HEX;
    std::vector<unsigned char> iv;
    for (int i = 0; i < 16; ++i) {
        unsigned int byte = 0;
        std::sscanf(hex + 2 * i, "%2x", &byte);
        iv.push_back(static_cast<unsigned char>(byte));
    }
    return iv;
}

// Hexadecimal AES-256-CBC cipher text of plain under the first 32 bytes of key.
std::string encryptHex(const std::string& plain, const std::string& key) {
    std::vector<unsigned char> data(plain.begin(), plain.end());
    const std::size_t pad = 16 - data.size() % 16;
    data.insert(data.end(), pad, static_cast<unsigned char>(pad));
    std::vector<unsigned char> out(data.size());
    std::vector<unsigned char> iv = parameterIv();

    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    EXPECT_EQ(mbedtls_aes_setkey_enc(&aes, reinterpret_cast<const unsigned char*>(key.data()), 256),
              0);
    EXPECT_EQ(mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, data.size(), iv.data(), data.data(),
                                    out.data()),
              0);
    mbedtls_aes_free(&aes);

    std::string hex;
    char digits[3];
    for (unsigned char byte : out) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

// The service's own encrypted form: marker, text and its terminator.
std::string markedPlain(const std::string& text) {
    return std::string("QuillmarkAESCBC") + text + std::string(1, '\0');
}

std::string member(const std::string& key, const std::string& value) {
    return "\"" + key + "\": \"" + value + "\"";
}

std::string body(const std::vector<std::string>& members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i > 0 ? ", " : "") + members[i];
    return text + "}";
}

}  // namespace

TEST(JsonMarkers, GetterAppliesTheFirstMarkerSet) {
    const std::string cipher = encryptHex("a*b plain", kSecret);
    const std::string longSecret = kSecret + "tail beyond the key";
    struct Case {
        const char* name;
        std::string body;
        std::string expected;  // value of p through the text getter
    };
    const Case cases[] = {
        {"no marker", body({member("p", "a*b")}), "a*b"},
        {"star TRUE", body({member("p", "a*b*"), member("p_QuillmarkFlag", "TRUE")}), R"(a\b\)"},
        {"star yes is not set", body({member("p", "a*b"), member("p_QuillmarkFlag", "yes")}),
         "a*b"},
        {"slash twice",
         body({member("p", "x==QuillmarkSlash==y==QuillmarkSlash=="),
               member("p_QuillmarkSlashFlag", "true")}),
         R"(x\y\)"},
        {"Base64 with =", body({member("p", "YWI="), member("p_QuillmarkBase64Flag", "true")}),
         "ab"},
        {"Base64 with %3D", body({member("p", "YWI%3D"), member("p_QuillmarkBase64Flag", "True")}),
         "ab"},
        {"star before Base64",
         body({member("p", "YW*I="), member("p_QuillmarkFlag", "true"),
               member("p_QuillmarkBase64Flag", "true")}),
         R"(YW\I=)"},
        {"encrypted without marker in plaintext",
         body({member("p", cipher), member("p_QuillmarkEncryptFlag", "true"),
               member("Quillmark_share_secret", kSecret)}),
         "a*b plain"},
        {"encrypted with marker in plaintext",
         body({member("p", encryptHex(markedPlain("hello there"), kSecret)),
               member("p_QuillmarkEncryptFlag", "true"),
               member("Quillmark_share_secret", kSecret)}),
         "hello there"},
        {"encrypted before star",
         body({member("p", cipher), member("p_QuillmarkFlag", "true"),
               member("p_QuillmarkEncryptFlag", "true"),
               member("Quillmark_share_secret", kSecret)}),
         "a*b plain"},
        {"only the first 32 bytes of the secret are the key",
         body({member("p", cipher), member("p_QuillmarkEncryptFlag", "true"),
               member("Quillmark_share_secret", longSecret)}),
         "a*b plain"},
        {"encrypted without secret: as sent",
         body({member("p", cipher), member("p_QuillmarkEncryptFlag", "true")}), cipher},
        {"secret shorter than the key: as sent",
         body({member("p", cipher), member("p_QuillmarkEncryptFlag", "true"),
               member("Quillmark_share_secret", kSecret.substr(0, 31))}),
         cipher},
        {"wrong secret: as sent",
         body({member("p", cipher), member("p_QuillmarkEncryptFlag", "true"),
               member("Quillmark_share_secret", "vutsrqponmlkjihgfedcba9876543210")}),
         cipher},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapPtr map = parse(c.body);
        ASSERT_NE(map, nullptr);
        std::string got;
        captureConsole([&] { got = take(getQuillmarkJsonCharType(map.get(), "p")); });
        EXPECT_EQ(got, c.expected);
        // The map keeps the value as sent.
        EXPECT_EQ(lookupText(map.get(), "p"), lookupText(map.get(), "P"));
    }
}

// A marker an adapter stored as bytes counts as the text up to its first NUL.
TEST(JsonMarkers, ByteValuedMarkerReadAsTextUpToItsFirstNul) {
    const struct {
        std::string bytes;
        bool set;
    } cases[] = {
        {"true", true},   {"TRUE", true}, {std::string("tRuE\0junk", 9), true},
        {"truex", false}, {"tru", false}, {std::string("\0true", 5), false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        MapPtr map(newQuillmarkJsonMap());
        ASSERT_NE(map, nullptr);
        addQuillmarkJsonMapUnit(map.get(), "p", "a*b");
        addQuillmarkJsonMapUnit(map.get(), "p_QuillmarkFlag",
                                reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                c.bytes.size());
        std::string got;
        captureConsole([&] { got = take(getQuillmarkJsonCharType(map.get(), "p")); });
        EXPECT_EQ(got, c.set ? R"(a\b)" : "a*b");
    }
}

// The service writes the caller's origin under the reserved key; no marker a
// page sends beside it changes what a getter reads there, while the same
// marker on another key does.
TEST(JsonMarkers, NoMarkerAppliesToTheReservedOriginKey) {
    const std::pair<const char*, std::string> cases[] = {
        {"_QuillmarkEncryptFlag", encryptHex("https://bank.example", kSecret)},
        {"_QuillmarkFlag", "https://a*b.example"},
        {"_QuillmarkSlashFlag", "https://a==QuillmarkSlash==b.example"},
        {"_QuillmarkBase64Flag", "aHR0cHM6Ly9iYW5rLmV4YW1wbGU="},
    };
    for (const auto& [marker, value] : cases) {
        SCOPED_TRACE(marker);
        MapPtr map = parse(body({member("quillmarkORIGIN", value), member("p", value),
                                 member(std::string(QUILLMARK_ORIGIN_KEY) + marker, "true"),
                                 member(std::string("p") + marker, "true"),
                                 member("Quillmark_share_secret", kSecret)}));
        ASSERT_NE(map, nullptr);
        std::string reserved;
        std::string other;
        captureConsole([&] {
            reserved = take(getQuillmarkJsonCharType(map.get(), QUILLMARK_ORIGIN_KEY));
            other = take(getQuillmarkJsonCharType(map.get(), "p"));
        });
        EXPECT_EQ(reserved, value);
        EXPECT_NE(other, value);
    }
}

TEST(JsonMarkers, FailedDecryptionIsReported) {
    MapPtr map = parse(body({member("p", "00ff"), member("p_QuillmarkEncryptFlag", "true")}));
    ASSERT_NE(map, nullptr);
    std::string got;
    const std::string out =
        captureConsole([&] { got = take(getQuillmarkJsonCharType(map.get(), "p")); });
    EXPECT_EQ(got, "00ff");
    EXPECT_NE(out.find("find key: "), std::string::npos) << out;
    EXPECT_NE(out.find("Memory allocate fail at file: "), std::string::npos) << out;
}

TEST(JsonMarkers, LongMarkerKeyIsCutToFit) {
    // The marker name is the key cut so that key + suffix fit in 511 bytes.
    const std::string key(600, 'k');
    const std::string marker =
        key.substr(0, 511 - std::strlen("_QuillmarkFlag")) + "_QuillmarkFlag";
    MapPtr map = parse(body({member(key, "a*b"), member(marker, "true")}));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(take(getQuillmarkJsonCharType(map.get(), key.c_str())), R"(a\b)");
}

TEST(JsonGetters, Conversions) {
    MapPtr map = parse(
        body({member("t", "TRUE"), member("f", "False"), member("n", "12abc"), member("w", "abc"),
              member("neg", " -7"), member("one", "1"), member("tt", "True"), member("x", "1.5e1"),
              member("s", "4*2"), member("s_QuillmarkFlag", "true")}));
    ASSERT_NE(map, nullptr);
    struct Case {
        const char* key;
        long asLong;
        bool asBool;
    };
    const Case cases[] = {
        {"t", 1, true},  {"f", 0, false},      {"n", 12, false},
        {"w", 0, false}, {"neg", -7, false},   {"one", 1, false},
        {"tt", 1, true}, {"absent", 0, false}, {"s", 4, false},  // read through its marker: "4\2"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(getQuillmarkJsonLongType(map.get(), c.key), c.asLong);
        EXPECT_EQ(getQuillmarkJsonIntType(map.get(), c.key), static_cast<int>(c.asLong));
        EXPECT_EQ(getQuillmarkJsonBoolType(map.get(), c.key), c.asBool);
    }
    EXPECT_EQ(getQuillmarkJsonCharType(map.get(), "absent"), nullptr);

    EXPECT_FLOAT_EQ(getQuillmarkJsonFloatType(map.get(), "x"), 15.0f);
    EXPECT_DOUBLE_EQ(getQuillmarkJsonDoubleType(map.get(), "n"), 12.0);
    EXPECT_EQ(getQuillmarkJsonDoubleType(map.get(), "absent"), 0.0);
    EXPECT_THROW(getQuillmarkJsonFloatType(map.get(), "w"), std::invalid_argument);
    EXPECT_THROW(getQuillmarkJsonDoubleType(map.get(), "w"), std::invalid_argument);
}

TEST(JsonGetters, HasKeyAndByteEntries) {
    MapPtr map = emptyMap();
    addQuillmarkJsonMapUnit(map.get(), "text", "");
    addQuillmarkJsonMapUnit(map.get(), "none", static_cast<const char*>(nullptr));
    // Bytes without a terminator: the getters read every value as text.
    const unsigned char bytes[] = {'a', 'b', 'c', 'd'};
    addQuillmarkJsonMapUnit(map.get(), "blob", bytes, sizeof bytes);

    EXPECT_TRUE(hasQuillmarkJsonKey(map.get(), "TEXT"));
    EXPECT_TRUE(hasQuillmarkJsonKey(map.get(), "blob"));
    EXPECT_FALSE(hasQuillmarkJsonKey(map.get(), "none"));
    EXPECT_FALSE(hasQuillmarkJsonKey(map.get(), "absent"));
    EXPECT_EQ(take(getQuillmarkJsonCharType(map.get(), "blob")), "abcd");
    EXPECT_EQ(getQuillmarkJsonLongType(map.get(), "blob"), 0);

    // The service's text getter keeps an empty value apart from a missing one.
    EXPECT_EQ(getQuillmarkJsonText(map.get(), "text"), std::optional<std::string>(""));
    EXPECT_EQ(getQuillmarkJsonText(map.get(), "none"), std::nullopt);
    EXPECT_EQ(getQuillmarkJsonText(map.get(), "absent"), std::nullopt);
    EXPECT_EQ(getQuillmarkJsonText(map.get(), "blob"), std::optional<std::string>("abcd"));
}

TEST(JsonGetters, NullArgumentsGiveDefaults) {
    MapPtr map = parse(R"({"a": "1"})");
    ASSERT_NE(map, nullptr);
    const std::string out = captureConsole([&] {
        EXPECT_EQ(getQuillmarkJsonCharType(nullptr, "a"), nullptr);
        EXPECT_EQ(getQuillmarkJsonLongType(map.get(), nullptr), 0);
        EXPECT_FALSE(getQuillmarkJsonBoolType(nullptr, "a"));
        EXPECT_FALSE(hasQuillmarkJsonKey(map.get(), nullptr));
        EXPECT_EQ(fixParameter(map.get(), "a", nullptr), nullptr);
    });
    EXPECT_EQ(occurrences(out, "Parameter inputQuillmarkJson is null at Json"), 2u) << out;
    EXPECT_EQ(occurrences(out, "Parameter inputKey is null at Json"), 2u) << out;
    EXPECT_EQ(occurrences(out, "Parameter inputValue is null at Json"), 1u) << out;
}

TEST(JsonDisplay, SecretsAreMasked) {
    MapPtr map = parse(body({
        member("PIN", "1234"),
        member("userPw", "pw-value"),
        member("PassWord", "p4ss"),
        member("name", "Bob"),
        member("note", "quiet"),
        member("note_QuillmarkHide", "true"),
        member("memo", "open"),
        member("memo_QuillmarkHide", "yes"),
        member("Quillmark_share_secret", "topsecret"),
        member("p_QuillmarkFlag", "true"),
    }));
    ASSERT_NE(map, nullptr);
    const unsigned char bytes[] = {1, 2, 3};
    addQuillmarkJsonMapUnit(map.get(), "blob", bytes, sizeof bytes);
    addQuillmarkJsonMapUnit(map.get(), "nothing", static_cast<const char*>(nullptr));

    const std::string out = captureConsole([&] { showQuillmarkJsonMap(map.get()); });
    struct Case {
        const char* label;
        const char* shown;
        const char* hidden;  // must not appear on the line
    };
    const Case cases[] = {
        {"PIN: ", "****", "1234"},
        {"userPw: ", "********", "pw-value"},
        {"PassWord: ", "****", "p4ss"},
        {"name: ", "Bob", nullptr},
        {"note: ", "*****", "quiet"},
        {"memo: ", "open", nullptr},
        {"Quillmark_share_secret: ", "*********", "topsecret"},
        {"p_QuillmarkFlag: ", "true", nullptr},
        {"note_QuillmarkHide: ", "true", nullptr},
        {"blob: ", "[binary_value]", nullptr},
        {"nothing: ", "[empty]", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string line = lineWith(out, std::string("] ") + c.label);
        ASSERT_NE(line, "") << out;
        const std::string value = line.substr(line.find(c.label) + std::strlen(c.label));
        EXPECT_NE(value.find(c.shown), std::string::npos) << line;
        if (c.hidden != nullptr) {
            EXPECT_EQ(value.find(c.hidden), std::string::npos) << line;
            // Exactly one star per byte of the value.
            EXPECT_EQ(occurrences(value, "*"), std::strlen(c.hidden)) << line;
        }
    }
    EXPECT_EQ(occurrences(out, "= DISPLAY PARAMETER"), 2u);
    EXPECT_LT(out.find(" ===== start ====="), out.find(" ===== end ====="));
}

TEST(JsonDisplay, HideMarkersAndStoredValuesAreMaskedWhateverTheKey) {
    struct Case {
        const char* what;
        std::string body;
        const char* label;
        const char* value;
        bool masked;
    };
    const Case cases[] = {
        {"a hidden quillmark key",
         body(
             {member("QuillmarkPIN", "PINLEAK4713"), member("QuillmarkPIN_QuillmarkHide", "TRUE")}),
         "QuillmarkPIN: ", "PINLEAK4713", true},
        {"a quillmark key without its marker", body({member("QuillmarkNote", "shown-text")}),
         "QuillmarkNote: ", "shown-text", false},
        {"the value a page stores",
         body({member("FunctionName", "SETQUILLMARKVALUE"), member("value", "SECRET-TOKEN-123")}),
         "value: ", "SECRET-TOKEN-123", true},
        {"a value for an adapter",
         body({member("FunctionName", "Sign"), member("value", "plain-text")}),
         "value: ", "plain-text", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapPtr map = parse(c.body);
        ASSERT_NE(map, nullptr);
        const std::string out = captureConsole([&] { showQuillmarkJsonMap(map.get()); });
        const std::string line = lineWith(out, std::string("] ") + c.label);
        ASSERT_NE(line, "") << out;
        EXPECT_EQ(out.find(c.value) == std::string::npos, c.masked) << out;
        if (c.masked) {
            EXPECT_NE(line.find(std::string(std::strlen(c.value), '*')), std::string::npos) << line;
        }
    }
}

TEST(JsonDisplay, EncryptedHideMarkerDoesNotLoop) {
    // The hide marker of x is itself encrypted: showing the map reads it,
    // which decrypts it, which shows the map first.
    MapPtr map = parse(body({
        member("x", "visible-if-unmasked"),
        member("x_QuillmarkHide", encryptHex("true", kSecret)),
        member("x_QuillmarkHide_QuillmarkEncryptFlag", "true"),
        member("Quillmark_share_secret", kSecret),
    }));
    ASSERT_NE(map, nullptr);

    std::string out = captureConsole([&] { showQuillmarkJsonMap(map.get()); });
    EXPECT_EQ(occurrences(out, " ===== start ====="), 1u) << out;
    const std::string line = lineWith(out, "] x: ");
    EXPECT_EQ(line.find("visible-if-unmasked"), std::string::npos) << line;

    // Read outside a display: the decryption shows the map once.
    bool hidden = false;
    out = captureConsole([&] { hidden = getQuillmarkJsonBoolType(map.get(), "x_QuillmarkHide"); });
    EXPECT_TRUE(hidden);
    EXPECT_EQ(occurrences(out, " ===== start ====="), 1u) << out;
    EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
}

TEST(JsonDisplay, NullMapPrintsStartAndEnd) {
    const std::string out = captureConsole([] { showQuillmarkJsonMap(nullptr); });
    EXPECT_EQ(occurrences(out, "= DISPLAY PARAMETER"), 2u) << out;
}

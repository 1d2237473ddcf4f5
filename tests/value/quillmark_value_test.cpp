// Channel value store: slot choice, result codes, the allow-list check, the
// sliding expiry under an injected clock, and encryption of what it keeps.
#include <gtest/gtest.h>

#include <string>

#include "value/QuillmarkValue.h"
#include "value/value_test_support.h"

namespace {

using valuetest::answerText;
using valuetest::captureStdout;
using valuetest::fakeNow;

// The expected console lines in SlidingExpiry spell out absolute times counted from this start,
// such as 1709971617 for start + 110. Changing it means changing those texts too.
constexpr std::time_t kStart = 1709971507;
// Differs from kWriter, so a default read depends on the stored list and not on who stored. The
// port plays no part in the match: RefusedReadsAnswerEmptyText stores the list "reader.example"
// and this origin still reads the value.
const char* const kOrigin = "https://reader.example:8443";
// The page that stores, unless a case names another.
const char* const kWriter = "https://writer.example";

// The table under test is shared by the whole process, so every test starts by emptying it with
// the clock at kStart. Tests then move time by assigning fakeNow; nothing here sleeps.
class ValueStore : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = kStart;
        setCurrentTimeSource(valuetest::fakeClock);
        QuillmarkValue_init();
    }
    // Takes the fake clock out again, so that code running after the test does not depend on
    // fakeNow.
    void TearDown() override { setCurrentTimeSource(nullptr); }

    // Unless a case passes an origin, every store comes from the same one. A second store to a
    // channel is then a replacement by its owner and is not refused.
    static int store(const char* channel, const char* list, int timeout, const char* value,
                     const char* origin = kWriter) {
        return QuillmarkValue_set_value(channel, list, timeout, value, origin);
    }
    // Folds "no channel" into "", so comparing with "" is how the tests ask whether a slot is
    // free.
    static std::string channelOf(int slot) {
        return QuillmarkValue_slotChannel(slot).value_or(std::string());
    }
    static std::string read(const char* channel, const char* origin = kOrigin) {
        return answerText(QuillmarkValue_get_value(channel, origin));
    }
    // Reads and returns the console text; the answer goes to *answer.
    static std::string readLogged(const char* channel, std::string* answer,
                                  const char* origin = kOrigin) {
        return captureStdout([&] { *answer = read(channel, origin); });
    }
    // Sixteen channels ch0..ch15, stored by two origins (one origin holds
    // at most half of them).
    static void fillSixteen(int timeout) {
        // On a freshly initialised table chN lands in slot N, which the callers rely on when they
        // check slots by number. A failing ASSERT leaves just this helper, not the test that
        // called it.
        for (int i = 0; i < 16; ++i) {
            const std::string channel = "ch" + std::to_string(i);
            ASSERT_EQ(store(channel.c_str(), "*", timeout, "v", writerOf(i)), kQuillmarkResultOk);
        }
    }
    // ch0 to ch7 belong to the first origin and ch8 to ch15 to the second, so filling the table
    // does not run into the limit per origin.
    static const char* writerOf(int channel) {
        return channel < 8 ? "https://first.example" : "https://second.example";
    }
};

// Plain substring search: colour escapes inside an expected text must match byte for byte.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One byte over each size limit; from their second byte on, the longest
// value and list that are taken (the list allows every origin).
const std::string kTooLongValue(kValueMaxLength + 1, 'v');
// The semicolons alone reach the limit and "*" goes one over. Skipping the first character leaves
// a list of exactly the limit that still ends in "*".
const std::string kTooLongList = std::string(kValueMaxDomainListLength, ';') + "*";

TEST_F(ValueStore, ChannelsCompareWithoutCaseAndKeepTheirFirstSpelling) {
    ASSERT_EQ(store("Chan", "*", 0, "first"), kQuillmarkResultOk);
    EXPECT_EQ(read("chan"), "first");
    ASSERT_EQ(store("CHAN", "*", 0, "second"), kQuillmarkResultOk);
    EXPECT_EQ(read("cHaN"), "second");
    // The replacement went into the slot already held: slot 0 keeps the spelling "Chan" and slot 1
    // stays free.
    EXPECT_EQ(channelOf(0), "Chan");
    EXPECT_EQ(channelOf(1), "");
}

TEST_F(ValueStore, StoringAgainReplacesListTimeoutAndValue) {
    ASSERT_EQ(store("c", "old.example", 1, "v1"), kQuillmarkResultOk);
    ASSERT_EQ(store("c", "new.example", 0, "v2"), kQuillmarkResultOk);
    fakeNow = kStart + 86400;  // the old one-minute timeout would have ended long ago

    std::string answer;
    std::string out = readLogged("c", &answer, "https://old.example");
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(contains(out, "QuillmarkValue url check fail")) << out;

    // "No expired time" shows that the timeout was replaced as well: 0 took the place of the one
    // minute from the first store.
    out = readLogged("c", &answer, "https://new.example");
    EXPECT_EQ(answer, "v2");
    EXPECT_TRUE(contains(out, "No expired time")) << out;
}

TEST_F(ValueStore, TimeoutZeroNeverExpires) {
    ASSERT_EQ(store("forever", "*", 0, "kept"), kQuillmarkResultOk);
    fakeNow = kStart + 86400;
    std::string answer;
    const std::string out = readLogged("forever", &answer);
    EXPECT_EQ(answer, "kept");
    EXPECT_TRUE(contains(out, "QuillmarkValue: \033[0m\033[32mNo expired time")) << out;
    // Without a timeout there is nothing to compare, so the read does not report the clock.
    EXPECT_FALSE(contains(out, "current_time"));
}

TEST_F(ValueStore, SlidingExpiry) {
    ASSERT_EQ(store("s", "*", 1, "live"), kQuillmarkResultOk);
    struct Step {
        std::time_t at;
        const char* answer;
        const char* line;
    };
    // The steps build on each other, since a successful read moves the expiry to its own time plus
    // the timeout. The read at +50 sets it to +110, the one at +110 still succeeds and sets +170,
    // and +171 is too late. The refused read does not renew: at +172 the reported expiry is still
    // 1709971677, which is +170.
    const Step steps[] = {
        {kStart + 50, "live", "QuillmarkValue update expired_time: \033[0m\033[32m1709971617"},
        {kStart + 110, "live",
         "QuillmarkValue current_time: \033[0m\033[32m1709971617"},    // last readable second
        {kStart + 171, "", "QuillmarkValue: \033[0m\033[33mTimeout"},  // 61 s after the last read
        {kStart + 172, "", "QuillmarkValue expired_time: \033[0m\033[33m1709971677"},
    };
    for (const Step& step : steps) {
        fakeNow = step.at;
        std::string answer;
        const std::string out = readLogged("s", &answer);
        EXPECT_EQ(answer, step.answer) << "at +" << step.at - kStart;
        EXPECT_TRUE(contains(out, step.line)) << "at +" << step.at - kStart << "\n" << out;
    }
    EXPECT_EQ(channelOf(0), "s");  // a read never frees a slot
}

TEST_F(ValueStore, RefusedArguments) {
    struct Case {
        const char* channel;
        const char* list;
        int timeout;
        const char* value;
        const char* report;
    };
    // Each case spoils one argument and keeps the rest valid, so the refusal can come from that
    // argument alone. The negative timeout has no report text, and just its code is checked.
    const Case cases[] = {
        {nullptr, "*", 0, "v", "Parameter channel is null at QuillmarkValue"},
        {"c", nullptr, 0, "v", "Parameter domain_list is null at QuillmarkValue"},
        {"c", "*", 0, nullptr, "Parameter value is null at QuillmarkValue"},
        {"c", "*", -1, "v", nullptr},
        {"c", "*", 0, kTooLongValue.c_str(), "QuillmarkValue value too long, bytes: "},
        {"c", kTooLongList.c_str(), 0, "v", "QuillmarkValue domain list too long, bytes: "},
    };
    for (const Case& c : cases) {
        int code = 0;
        const std::string out =
            captureStdout([&] { code = store(c.channel, c.list, c.timeout, c.value); });
        EXPECT_EQ(code, kQuillmarkMissingKey);
        if (c.report != nullptr) {
            EXPECT_TRUE(contains(out, c.report)) << out;
        }
    }
    int code = 0;
    const std::string out = captureStdout([&] { code = store("c", "*", 0, "v", nullptr); });
    EXPECT_EQ(code, kQuillmarkMissingKey);
    EXPECT_TRUE(contains(out, "Parameter origin is null at QuillmarkValue")) << out;
    // A refused store must not take a slot, not even with an empty value.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(channelOf(i), "") << i;

    // The longest value and list are taken.
    EXPECT_EQ(store("c", kTooLongList.c_str() + 1, 0, kTooLongValue.c_str() + 1),
              kQuillmarkResultOk);
    EXPECT_EQ(read("c", "https://x.example").size(), kValueMaxLength);
}

TEST_F(ValueStore, FullTableOfNeverExpiringValuesIsClearedIntoTheLastSlot) {
    fillSixteen(0);
    // The newcomer has a third origin, so its own share is not used up and the full table alone
    // decides what happens.
    ASSERT_EQ(store("newcomer", "*", 0, "n"), kQuillmarkResultOk);
    EXPECT_EQ(channelOf(15), "newcomer");
    for (int i = 0; i < 15; ++i) EXPECT_EQ(channelOf(i), "") << i;
    EXPECT_EQ(read("newcomer"), "n");
    EXPECT_EQ(read("ch0"), "");
}

TEST_F(ValueStore, FullTableTakesTheHighestExpiredSlot) {
    for (int i = 0; i < 16; ++i) {
        const std::string channel = "ch" + std::to_string(i);
        const int timeout = (i == 3 || i == 7) ? 1 : 600;
        ASSERT_EQ(store(channel.c_str(), "*", timeout, "v", writerOf(i)), kQuillmarkResultOk);
    }
    fakeNow = kStart + 61;
    ASSERT_EQ(store("newcomer", "*", 0, "n"), kQuillmarkResultOk);
    EXPECT_EQ(channelOf(7), "newcomer");
    // Both expired slots, 3 and 7, are emptied, though the newcomer needs one of them; slot 8,
    // with time left, is untouched.
    EXPECT_EQ(channelOf(3), "");
    EXPECT_EQ(channelOf(8), "ch8");
}

TEST_F(ValueStore, FullTableOfLiveValuesRefusesANewChannel) {
    fillSixteen(600);
    int code = 0;
    const std::string out = captureStdout([&] { code = store("newcomer", "*", 0, "n"); });
    EXPECT_EQ(code, kQuillmarkValueTableFull);
    EXPECT_TRUE(contains(out, "QuillmarkValue: \033[0m\033[33mFull")) << out;
    // The refusal must leave all sixteen channels where they were.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(channelOf(i), "ch" + std::to_string(i));
    // An existing channel can still be replaced.
    EXPECT_EQ(store("CH4", "*", 0, "again"), kQuillmarkResultOk);
    // The replacing origin is kWriter while ch4 belongs to the first origin; the stored list "*"
    // is what permits it.
    EXPECT_EQ(read("ch4"), "again");
}

TEST_F(ValueStore, RefusedReadsAnswerEmptyText) {
    ASSERT_EQ(store("c", "reader.example", 0, "v"), kQuillmarkResultOk);
    struct Case {
        const char* channel;
        const char* origin;
        const char* line;
    };
    const Case cases[] = {
        {"unknown", kOrigin, "QuillmarkValue no current channel"},
        {"c", "https://other.example", "QuillmarkValue url check fail"},
        {"c", "https://reader.example/path", "Input domain is not url"},
        {nullptr, kOrigin, "Parameter channel is null at QuillmarkValue"},
        {"c", nullptr, "Parameter domain is null at QuillmarkValue"},
    };
    for (const Case& c : cases) {
        std::optional<Quillmark::SecretString> raw;
        const std::string out =
            captureStdout([&] { raw = QuillmarkValue_get_value(c.channel, c.origin); });
        // A refusal is a present but empty text. No value at all is a different answer, the one a
        // failed allocation gives, so the optional is checked before its text.
        ASSERT_TRUE(raw) << c.line;
        EXPECT_EQ(answerText(raw), "") << c.line;
        EXPECT_TRUE(contains(out, c.line)) << out;
    }
    // None of the refused reads removed or altered the stored value.
    EXPECT_EQ(read("c"), "v");
}

// An empty list has no entry to match, so it means nobody and not everybody, and the store itself
// still succeeds.
TEST_F(ValueStore, EmptyDomainListIsStoredAndAllowsNoOne) {
    ASSERT_EQ(store("c", "", 0, "v"), kQuillmarkResultOk);
    EXPECT_EQ(read("c"), "");
}

TEST_F(ValueStore, KeepsOnlyCipherTextUnderAFreshKey) {
    const std::string secret = "secret-value-123";  // 16 characters: 48 cipher bytes
    ASSERT_EQ(store("c", "*", 0, secret.c_str()), kQuillmarkResultOk);
    const std::string first = QuillmarkValue_slotCipher(0);
    EXPECT_EQ(first.size(), 48u);
    EXPECT_FALSE(contains(first, secret));
    EXPECT_FALSE(contains(first, "Quillmark"));
    EXPECT_EQ(read("c"), secret);

    QuillmarkValue_init();  // a restart: new keys, every channel gone
    EXPECT_EQ(read("c"), "");
    ASSERT_EQ(store("c", "*", 0, secret.c_str()), kQuillmarkResultOk);
    // Same channel, text and slot as before, yet other cipher bytes, because the key changed with
    // the restart.
    EXPECT_NE(QuillmarkValue_slotCipher(0), first);
}

TEST_F(ValueStore, InitOfOneSlotClearsOnlyThatSlot) {
    ASSERT_EQ(store("a", "*", 0, "1"), kQuillmarkResultOk);
    ASSERT_EQ(store("b", "*", 0, "2"), kQuillmarkResultOk);
    QuillmarkValue_init(0);
    QuillmarkValue_init(16);  // out of range: ignored
    EXPECT_EQ(channelOf(0), "");
    EXPECT_EQ(QuillmarkValue_slotCipher(0), "");
    // Slot 1 still decrypts, so clearing slot 0 left its neighbour's key alone.
    EXPECT_EQ(read("b"), "2");
    ASSERT_EQ(store("c", "*", 0, "3"), kQuillmarkResultOk);
    // The freed slot 0 is taken before the unused slots from 2 on.
    EXPECT_EQ(channelOf(0), "c");
}

TEST_F(ValueStore, OnlyTheOwnerOrAnOriginOfTheListReplacesAChannel) {
    const char* bank = "https://bank.example";
    const char* partner = "https://partner.example";
    const char* evil = "https://evil.example";
    ASSERT_EQ(store("token", "partner.example", 0, "bank-1", bank), kQuillmarkResultOk);
    struct Step {
        const char* origin;
        const char* list;
        const char* value;
        int code;
    };
    // Each store is judged by the list already stored, not by the one it brings along; otherwise
    // the "*" sent in the first step would let that origin in. An accepted store then puts its own
    // list in place for the next step, so the order matters.
    const Step steps[] = {
        {evil, "*", "evil-1", kQuillmarkOriginRefused},  // another origin, not in the list
        {bank, "partner.example", "bank-2",
         kQuillmarkResultOk},  // the owner, though not in its list
        {partner, "partner.example", "partner-1", kQuillmarkResultOk},  // allowed by the list
        {bank, "bank.example", "bank-3", kQuillmarkResultOk},           // ownership stays with bank
        {partner, "*", "partner-2", kQuillmarkOriginRefused},  // bank's list no longer names it
    };
    for (const Step& step : steps) {
        int code = -1;
        const std::string out =
            captureStdout([&] { code = store("TOKEN", step.list, 0, step.value, step.origin); });
        EXPECT_EQ(code, step.code) << step.origin << " " << step.value;
        if (step.code == kQuillmarkOriginRefused) {
            EXPECT_TRUE(contains(out, "QuillmarkValue replace refused")) << out;
        }
    }
    // This read succeeds through the last accepted list, "bank.example". It also shows that the
    // refused fifth step changed nothing.
    EXPECT_EQ(read("token", bank), "bank-3");
    EXPECT_EQ(channelOf(0), "token");
}

TEST_F(ValueStore, TimeoutIsCutToADay) {
    int code = -1;
    const std::string out = captureStdout([&] { code = store("t", "*", 2147483647, "v"); });
    EXPECT_EQ(code, kQuillmarkResultOk);
    EXPECT_TRUE(contains(out, "QuillmarkValue timeout cut to minutes: \033[0m\033[33m1440")) << out;
    // 1440 minutes are 86400 seconds. The read at +86400 succeeds and moves the expiry to +172800,
    // so the next one, at +172801, finds it passed.
    fakeNow = kStart + 24 * 3600;  // the last readable second
    EXPECT_EQ(read("t"), "v");
    fakeNow += 24 * 3600 + 1;  // a day and a second after that read
    EXPECT_EQ(read("t"), "");
}

TEST_F(ValueStore, OneOriginHoldsAtMostHalfTheChannels) {
    const char* evil = "https://evil.example";
    for (int i = 0; i < kValueChannelsPerOrigin; ++i) {
        const std::string channel = "evil" + std::to_string(i);
        // The channel in slot 5 gets one minute and the others a day, so exactly one can have
        // expired at the later store.
        ASSERT_EQ(store(channel.c_str(), "*", i == 5 ? 1 : 1440, "v", evil), kQuillmarkResultOk);
    }
    int code = -1;
    // Half the slots are still free here. The refusal comes from the origin's share, though its
    // code is the same as for a full table.
    std::string out = captureStdout([&] { code = store("evil8", "*", 1440, "v", evil); });
    EXPECT_EQ(code, kQuillmarkValueTableFull);
    EXPECT_TRUE(contains(out, "QuillmarkValue channels of origin: ")) << out;
    EXPECT_TRUE(contains(out, "QuillmarkValue: \033[0m\033[33mFull")) << out;
    // Its own channels it may still replace, and everyone else still stores.
    EXPECT_EQ(store("evil0", "*", 1440, "again", evil), kQuillmarkResultOk);
    // Fills every slot that is left, so the later store of evil8 can find room only in an expired
    // slot.
    for (int i = 0; i < 16 - kValueChannelsPerOrigin; ++i) {
        const std::string channel = "bank" + std::to_string(i);
        EXPECT_EQ(store(channel.c_str(), "*", 0, "b", "https://bank.example"), kQuillmarkResultOk)
            << i;
    }
    // Once one of its own channels expired, the origin reuses that one slot.
    fakeNow = kStart + 61;
    // At +61 evil5 is past its minute, which brings the origin below its share again and frees
    // slot 5 for the new channel.
    EXPECT_EQ(store("evil8", "*", 1440, "v", evil), kQuillmarkResultOk);
    EXPECT_EQ(channelOf(5), "evil8");
    EXPECT_EQ(read("bank0"), "b");
}

}  // namespace

// Message: the instruction record, its hash and JSON form, and the transport
// stubs of this platform. See message/Message.h for the state it owns.
#include "message/Message.h"

#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <chrono>
#include <string>
#include <thread>

#include "util/Clock.h"
#include "util/Console.h"
#include "util/Encoding.h"
#include "util/FlatJson.h"
#include "util/Numbers.h"
#include "util/Text.h"
#include "util/TimeText.h"

namespace {

constexpr const char* kUnit = "Message";

// Stands between the time pieces and the instruction in the hashed text, so
// that a time ending in a hex letter cannot run into the instruction. Both
// sides of a message use this same character.
constexpr char kHashSeparator = '|';

// Where the time text is cut: characters [start, end) of each piece.
constexpr uint64_t kTimeCuts[4][2] = {{0, 3}, {3, 7}, {7, 11}, {11, 16}};
constexpr int kTimeWidth = 16;

// Callback registrations and the receiver thread: written at start-up on the
// main thread, read by nothing else, so no lock.
QuillmarkMessageFunction FinalFunction = nullptr;
QuillmarkMessageFunction StartFunction = nullptr;
QuillmarkMessageFunction StopFunction = nullptr;
QuillmarkMessageFunction RestartFunction = nullptr;
bool* MessageLock = nullptr;
std::thread threadLock;  // never started on this platform

const std::string& orEmpty(const std::optional<std::string>& text) {
    static const std::string empty;
    return text ? *text : empty;
}

std::optional<std::string>* timePieces(QuillmarkMessage& record, int index) {
    std::optional<std::string>* pieces[4] = {&record.TimeValue1, &record.TimeValue2,
                                             &record.TimeValue3, &record.TimeValue4};
    return pieces[index];
}

void splitTime(QuillmarkMessage& record, const std::optional<std::string>& time) {
    for (int i = 0; i < 4; ++i) {
        std::optional<std::string>& piece = *timePieces(record, i);
        piece.reset();
        if (time) piece = getRangeValue(*time, kTimeCuts[i][0], kTimeCuts[i][1]);
    }
}

std::string joinTime(const QuillmarkMessage& record) {
    return orEmpty(record.TimeValue1) + orEmpty(record.TimeValue2) + orEmpty(record.TimeValue3) +
           orEmpty(record.TimeValue4);
}

enum class Digest { Sha1, Sha224, Sha256, Sha384, Sha512 };

// Empty when the engine refuses (it does not for these digests).
std::string digestHex(std::string_view text, Digest kind) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t length = text.size();
    unsigned char digest[64];
    std::size_t size = 0;
    int result = 0;
    switch (kind) {
        case Digest::Sha1:
            result = mbedtls_sha1_ret(bytes, length, digest);
            size = 20;
            break;
        case Digest::Sha224:
            result = mbedtls_sha256_ret(bytes, length, digest, 1);
            size = 28;
            break;
        case Digest::Sha256:
            result = mbedtls_sha256_ret(bytes, length, digest, 0);
            size = 32;
            break;
        case Digest::Sha384:
            result = mbedtls_sha512_ret(bytes, length, digest, 1);
            size = 48;
            break;
        case Digest::Sha512:
            result = mbedtls_sha512_ret(bytes, length, digest, 0);
            size = 64;
            break;
    }
    if (result != 0) return std::string();
    return HexEncode(digest, size);
}

// The message time: the 16-digit hex value of the joined time pieces.
uint64_t messageTime(const QuillmarkMessage& record) {
    const std::string padded = PaddingWith(joinTime(record).substr(0, kTimeWidth), kTimeWidth, ' ');
    const int shifts[4] = {52, 36, 20, 0};
    uint64_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string piece = getRangeValue(padded, kTimeCuts[i][0], kTimeCuts[i][1]);
        // A piece of blanks reads as 0.
        value += static_cast<uint64_t>(charToLong(piece.c_str(), 16)) << shifts[i];
    }
    return value;
}

std::string hexText(uint64_t value) {
    std::string text;
    do {
        text.insert(text.begin(), "0123456789abcdef"[value & 15]);
        value >>= 4;
    } while (value != 0);
    return text;
}

}  // namespace

QuillmarkMessage getQuillmarkMessage(std::string_view from, std::string_view to,
                                     const char* instruction, std::string_view message) {
    QuillmarkMessage record;
    record.From = std::string(from);
    record.To = std::string(to);
    if (instruction != nullptr) record.Instruction = instruction;
    record.Message = std::string(message);
    splitTime(record, getTimeValueStr());
    record.HashValue = getQuillmarkMessageHash(record);
    return record;
}

QuillmarkMessage getQuillmarkMessage(std::string_view json) {
    QuillmarkMessage record;
    record.From = getJsonCharValue(json, "From");
    record.To = getJsonCharValue(json, "To");
    record.Instruction = getJsonCharValue(json, "Instruction");
    record.Message = getJsonCharValue(json, "Message");
    record.HashValue = getJsonCharValue(json, "HashValue");
    // Characters past the fourth piece (16 on) are not part of the time.
    splitTime(record, getJsonCharValue(json, "TimeValue"));
    return record;
}

std::optional<std::string> QuillmarkMessageToJson(const QuillmarkMessage& record) {
    if (!record.From || !record.To || !record.Message || !record.HashValue) return std::nullopt;
    // Values go in as they are: the receiving side reads them back with the
    // flat field reader, which undoes only an escaped double quote.
    return "{\"From\":\"" + *record.From + "\", \"To\":\"" + *record.To + "\", \"Instruction\":\"" +
           orEmpty(record.Instruction) + "\", \"Message\":\"" + *record.Message +
           "\", \"TimeValue\":\"" + joinTime(record) + "\", \"HashValue\":\"" + *record.HashValue +
           "\"}";
}

std::string getQuillmarkMessageHash(const QuillmarkMessage& record) {
    const std::string text = orEmpty(record.From) + orEmpty(record.To) + joinTime(record) +
                             kHashSeparator + orEmpty(record.Instruction) + orEmpty(record.Message);
    return digestHex(text, Digest::Sha512);
}

bool verifyMessage(const QuillmarkMessage& record) {
    uint64_t now = getTimeValue();
    uint64_t sent = messageTime(record);
    // Unsigned: a time in the future gives a huge difference and is refused too.
    if (now - sent > 2) {
        printfColorWarningLine("QuillmarkMessage now time value: ", hexText(now).c_str());
        printfColorWarningLine("QuillmarkMessage message time value: ", hexText(sent).c_str());
        printfColorWarningLine("QuillmarkMessage verify fail: ", "Replay attack");
        return false;
    }
    const bool ok = record.HashValue && getQuillmarkMessageHash(record) == *record.HashValue;
    showWarningState("QuillmarkMessage verify state: ", ok, "Success", "Fail");
    return ok;
}

bool sendIPCMsg(const char* from, const char* to, const char* instruction, const char* message) {
    (void)message;
    if (from == nullptr) {
        reportNullParameter("kcstrInputFrom", kUnit, __LINE__);
    } else if (to == nullptr) {
        reportNullParameter("kcstrInputTo", kUnit, __LINE__);
    } else if (checkNoValue(instruction)) {
        printfColorWarningLine("", "Instruction is empty");
    }
    showErrorState("Send message final result: ", false, "Success", "Fail");
    return false;
}

void setFinal(QuillmarkMessageFunction function) { FinalFunction = function; }

void setStart(QuillmarkMessageFunction function) { StartFunction = function; }

void setStop(QuillmarkMessageFunction function) { StopFunction = function; }

void setRestart(QuillmarkMessageFunction function) { RestartFunction = function; }

void setMessageLock(bool* lock) { MessageLock = lock; }

void startMessageReceiver(const char* channel) {
    if (channel == nullptr) {
        reportNullParameter("inputChannel", kUnit, __LINE__);
        return;
    }
    printfColorLine("IPC mode: ", "Cross platform mode");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void stopMessageReceiver() {
    if (threadLock.joinable()) {
        threadLock.join();
    }
}

std::string SHA1(std::string_view text) { return digestHex(text, Digest::Sha1); }

std::string SHA224(std::string_view text) { return digestHex(text, Digest::Sha224); }

std::string SHA256(std::string_view text) { return digestHex(text, Digest::Sha256); }

std::string SHA384(std::string_view text) { return digestHex(text, Digest::Sha384); }

std::string SHA512(std::string_view text) { return digestHex(text, Digest::Sha512); }

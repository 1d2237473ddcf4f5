// Message: the instruction record, its hash and JSON form, and the transport
// stubs of this platform. See message/Message.h for the state it owns.
#include "message/Message.h"

#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "util/Clock.h"
#include "util/Console.h"
#include "util/FlatJson.h"
#include "util/Hex.h"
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

const char* orEmpty(const Quillmark::c_unique<char>& text) { return text ? text.get() : ""; }

// A heap copy kept in field; an allocation failure is reported and leaves
// the field null.
void copyField(Quillmark::c_unique<char>& field, const char* text, int line) {
    if (text == nullptr) {
        field.reset();
        return;
    }
    field = Quillmark::to_c_unique(newMem(text));
    if (!field) {
        reportMemoryFail(kUnit, line);
    }
}

Quillmark::c_unique<char>* timePieces(QuillmarkMessage* record, int index) {
    Quillmark::c_unique<char>* pieces[4] = {&record->TimeValue1, &record->TimeValue2,
                                            &record->TimeValue3, &record->TimeValue4};
    return pieces[index];
}

void splitTime(QuillmarkMessage* record, const char* time) {
    for (int i = 0; i < 4; ++i) {
        Quillmark::c_unique<char>& piece = *timePieces(record, i);
        piece.reset();
        if (time == nullptr) {
            continue;
        }
        piece = Quillmark::to_c_unique(getRangeValue(time, kTimeCuts[i][0], kTimeCuts[i][1]));
        if (!piece) {
            reportMemoryFail(kUnit, __LINE__);
        }
    }
}

std::string joinTime(const QuillmarkMessage* record) {
    std::string joined;
    joined += orEmpty(record->TimeValue1);
    joined += orEmpty(record->TimeValue2);
    joined += orEmpty(record->TimeValue3);
    joined += orEmpty(record->TimeValue4);
    return joined;
}

enum class Digest { Sha1, Sha224, Sha256, Sha384, Sha512 };

char* digestHex(const unsigned char* bytes, std::size_t length, Digest kind) {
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
    if (result != 0) {
        return nullptr;
    }
    return StringToHex(digest, static_cast<int>(size));
}

char* digestText(const char* text, Digest kind, int line) {
    if (text == nullptr) {
        reportNullParameter("inputText", kUnit, line);
        return nullptr;
    }
    return digestHex(reinterpret_cast<const unsigned char*>(text), std::strlen(text), kind);
}

// The message time: the 16-digit hex value of the joined time pieces.
uint64_t messageTime(const QuillmarkMessage* record) {
    std::string joined = joinTime(record).substr(0, kTimeWidth);
    auto padded = Quillmark::to_c_unique(PaddingWith(joined.c_str(), kTimeWidth, ' '));
    if (!padded) {
        reportMemoryFail(kUnit, __LINE__);
        return 0;
    }
    const int shifts[4] = {52, 36, 20, 0};
    uint64_t value = 0;
    for (int i = 0; i < 4; ++i) {
        auto piece =
            Quillmark::to_c_unique(getRangeValue(padded.get(), kTimeCuts[i][0], kTimeCuts[i][1]));
        if (!piece) {
            reportMemoryFail(kUnit, __LINE__);
            return 0;
        }
        // A piece of blanks reads as 0.
        value += static_cast<uint64_t>(charToLong(piece.get(), 16)) << shifts[i];
    }
    return value;
}

std::string hexText(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

QuillmarkMessage* getQuillmarkMessage(const char* from, const char* to, const char* instruction,
                                      const char* message) {
    if (from == nullptr || to == nullptr || message == nullptr) {
        reportNullParameter(from == nullptr ? "inputFrom"
                            : to == nullptr ? "inputTo"
                                            : "inputMessage",
                            kUnit, __LINE__);
        return nullptr;
    }
    auto* record = new (std::nothrow) QuillmarkMessage();
    if (record == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    copyField(record->From, from, __LINE__);
    copyField(record->To, to, __LINE__);
    copyField(record->Instruction, instruction, __LINE__);
    copyField(record->Message, message, __LINE__);
    auto time = Quillmark::to_c_unique(getTimeValueStr());
    if (!time) {
        reportMemoryFail(kUnit, __LINE__);
    }
    splitTime(record, time.get());
    record->HashValue = Quillmark::to_c_unique(getQuillmarkMessageHash(record));
    return record;
}

QuillmarkMessage* getQuillmarkMessage(const char* json) {
    if (json == nullptr) {
        reportNullParameter("inputJSON", kUnit, __LINE__);
        return nullptr;
    }
    auto* record = new (std::nothrow) QuillmarkMessage();
    if (record == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    record->From = Quillmark::to_c_unique(getJsonCharValue(json, "From"));
    record->To = Quillmark::to_c_unique(getJsonCharValue(json, "To"));
    record->Instruction = Quillmark::to_c_unique(getJsonCharValue(json, "Instruction"));
    record->Message = Quillmark::to_c_unique(getJsonCharValue(json, "Message"));
    record->HashValue = Quillmark::to_c_unique(getJsonCharValue(json, "HashValue"));
    // Characters past the fourth piece (16 on) are not part of the time.
    auto time = Quillmark::to_c_unique(getJsonCharValue(json, "TimeValue"));
    splitTime(record, time.get());
    return record;
}

char* QuillmarkMessageToJson(const QuillmarkMessage* record) {
    if (record == nullptr || !record->From || !record->To || !record->Message ||
        !record->HashValue) {
        return nullptr;
    }
    // Values go in as they are: the receiving side reads them back with the
    // flat field reader, which undoes only an escaped double quote.
    static const char kFormat[] =
        "{\"From\":\"%s\", \"To\":\"%s\", \"Instruction\":\"%s\", \"Message\":\"%s\", "
        "\"TimeValue\":\"%s\", \"HashValue\":\"%s\"}";
    std::string time = joinTime(record);
    int length = std::snprintf(nullptr, 0, kFormat, record->From.get(), record->To.get(),
                               orEmpty(record->Instruction), record->Message.get(), time.c_str(),
                               record->HashValue.get());
    if (length < 0) {
        return nullptr;
    }
    auto json = Quillmark::make_c_unique<char>(static_cast<std::size_t>(length) + 1);
    if (!json) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    std::snprintf(json.get(), static_cast<std::size_t>(length) + 1, kFormat, record->From.get(),
                  record->To.get(), orEmpty(record->Instruction), record->Message.get(),
                  time.c_str(), record->HashValue.get());
    return json.release();
}

char* getQuillmarkMessageHash(const QuillmarkMessage* record) {
    if (record == nullptr) {
        reportNullParameter("inputMessage", kUnit, __LINE__);
        return nullptr;
    }
    std::string text;
    text += orEmpty(record->From);
    text += orEmpty(record->To);
    text += joinTime(record);
    text += kHashSeparator;
    text += orEmpty(record->Instruction);
    text += orEmpty(record->Message);
    return digestHex(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     Digest::Sha512);
}

bool verifyMessage(const QuillmarkMessage* record) {
    if (record == nullptr) {
        reportNullParameter("inputMessage", kUnit, __LINE__);
        return false;
    }
    uint64_t now = getTimeValue();
    uint64_t sent = messageTime(record);
    // Unsigned: a time in the future gives a huge difference and is refused too.
    if (now - sent > 2) {
        printfColorWarningLine("QuillmarkMessage now time value: ", hexText(now).c_str());
        printfColorWarningLine("QuillmarkMessage message time value: ", hexText(sent).c_str());
        printfColorWarningLine("QuillmarkMessage verify fail: ", "Replay attack");
        return false;
    }
    bool ok = false;
    if (record->HashValue) {
        auto hash = Quillmark::to_c_unique(getQuillmarkMessageHash(record));
        ok = hash && std::strcmp(hash.get(), record->HashValue.get()) == 0;
    }
    showWarningState("QuillmarkMessage verify state: ", ok, "Success", "Fail");
    return ok;
}

void QuillmarkMessageFinal(QuillmarkMessage* record) { delete record; }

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

char* SHA1(const char* text) { return digestText(text, Digest::Sha1, __LINE__); }

char* SHA224(const char* text) { return digestText(text, Digest::Sha224, __LINE__); }

char* SHA256(const char* text) { return digestText(text, Digest::Sha256, __LINE__); }

char* SHA384(const char* text) { return digestText(text, Digest::Sha384, __LINE__); }

char* SHA512(const char* text) { return digestText(text, Digest::Sha512, __LINE__); }

char* StringToHex(const unsigned char* bytes, int count) {
    if (bytes == nullptr) {
        reportNullParameter("inputBytes", kUnit, __LINE__);
        return nullptr;
    }
    std::size_t size = count > 0 ? static_cast<std::size_t>(count) : 0;
    auto hex = Quillmark::make_c_unique<char>(size * 2 + 1);
    if (!hex) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    hexEncodeInto(bytes, size, hex.get());
    return hex.release();
}

// Message: the instruction record one process of the product sends to another
// (the service to its monitor): sender, receiver, instruction and free text,
// stamped with the sending time and a SHA-512 hash over its fields, carried as
// a one-line JSON text and checked on receipt for freshness and integrity.
//
// There is no transport on this platform: sendIPCMsg reports and fails, the
// receiver start only reports. Owns the callback registrations (FinalFunction,
// StartFunction, StopFunction, RestartFunction, MessageLock) and the receiver
// thread, which is never started; all are written at start-up on the main
// thread and read by nothing else, so they carry no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Every field is absent (nothing) unless it was given or read.
struct QuillmarkMessage {
    std::optional<std::string> From;
    std::optional<std::string> To;
    std::optional<std::string> Instruction;
    std::optional<std::string> Message;
    // The sending time as lower-case hex seconds, cut at characters 0-2, 3-6,
    // 7-10 and 11-15; joined again they give the time text back.
    std::optional<std::string> TimeValue1;
    std::optional<std::string> TimeValue2;
    std::optional<std::string> TimeValue3;
    std::optional<std::string> TimeValue4;
    // 128 upper-case hex digits of the record's hash.
    std::optional<std::string> HashValue;
};

// A new record stamped now. Instruction may be null (absent).
QuillmarkMessage getQuillmarkMessage(std::string_view from, std::string_view to,
                                     const char* instruction, std::string_view message);
// A record read from the JSON form; keys are matched without regard to case and
// fields whose keys are missing stay absent.
QuillmarkMessage getQuillmarkMessage(std::string_view json);
// The one-line JSON form, or nothing when From, To, Message or HashValue is
// missing.
std::optional<std::string> QuillmarkMessageToJson(const QuillmarkMessage& record);
// SHA-512 of From, To, the four time pieces, the separator, Instruction and
// Message, as 128 upper-case hex digits; an absent field counts as empty.
std::string getQuillmarkMessageHash(const QuillmarkMessage& record);
// True when the record is at most 2 seconds old (by getTimeValue) and its
// HashValue matches its fields.
bool verifyMessage(const QuillmarkMessage& record);

// Checks its arguments, reports the outcome and always returns false: there
// is no transport on this platform.
bool sendIPCMsg(const char* from, const char* to, const char* instruction, const char* message);

using QuillmarkMessageFunction = void (*)();
void setFinal(QuillmarkMessageFunction function);
void setStart(QuillmarkMessageFunction function);
void setStop(QuillmarkMessageFunction function);
void setRestart(QuillmarkMessageFunction function);
void setMessageLock(bool* lock);

void startMessageReceiver(const char* channel);
// Waits for the receiver thread if it was started; returns at once otherwise.
void stopMessageReceiver();

// Upper-case hex digests of the text's bytes.
std::string SHA1(std::string_view text);
std::string SHA224(std::string_view text);
std::string SHA256(std::string_view text);
std::string SHA384(std::string_view text);
std::string SHA512(std::string_view text);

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

#include <cstdint>

#include "util/Memory.h"

// Every field is a heap text owned by the record; null when absent.
struct QuillmarkMessage {
    Quillmark::c_unique<char> From;
    Quillmark::c_unique<char> To;
    Quillmark::c_unique<char> Instruction;
    Quillmark::c_unique<char> Message;
    // The sending time as lower-case hex seconds, cut at characters 0-2, 3-6,
    // 7-10 and 11-15; joined again they give the time text back.
    Quillmark::c_unique<char> TimeValue1;
    Quillmark::c_unique<char> TimeValue2;
    Quillmark::c_unique<char> TimeValue3;
    Quillmark::c_unique<char> TimeValue4;
    // 128 upper-case hex digits of the record's hash.
    Quillmark::c_unique<char> HashValue;
};

// A new record stamped now, or null when from, to or message is null or the
// record cannot be allocated. Instruction may be null. Release it with
// QuillmarkMessageFinal.
QuillmarkMessage* getQuillmarkMessage(const char* from, const char* to, const char* instruction,
                                      const char* message);
// A record read from the JSON form; keys are matched without regard to case and
// fields whose keys are missing stay null. Null for null text or no memory.
QuillmarkMessage* getQuillmarkMessage(const char* json);
// The one-line JSON form, or null when the record, From, To, Message or
// HashValue is missing.
char* QuillmarkMessageToJson(const QuillmarkMessage* record);
// SHA-512 of From, To, the four time pieces, the separator, Instruction and
// Message, as 128 upper-case hex digits; an absent field counts as empty.
char* getQuillmarkMessageHash(const QuillmarkMessage* record);
// True when the record is at most 2 seconds old (by getTimeValue) and its
// HashValue matches its fields.
bool verifyMessage(const QuillmarkMessage* record);
// Releases every field and the record; null is ignored.
void QuillmarkMessageFinal(QuillmarkMessage* record);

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

// Upper-case hex digests of the text's bytes; null for null text.
char* SHA1(const char* text);
char* SHA224(const char* text);
char* SHA256(const char* text);
char* SHA384(const char* text);
char* SHA512(const char* text);
// Two upper-case hex digits per byte; null for null bytes.
char* StringToHex(const unsigned char* bytes, int count);

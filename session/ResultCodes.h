// ResultCodes: every result code of the service and every built-in function
// name, each in one table. A page receives a code as decimal text under
// "result"; the page client's code table (client/quillmark.js) and the
// README's "Result codes" table are checked against kResultCodes by
// tests/session/result_codes_test.cpp. Adding a built-in function touches
// kBuiltInNames, its handler in the dispatcher and its test.
// Header only; no state.
#pragma once

#include <strings.h>

constexpr int kQuillmarkResultOk = 0;
// Also answered when a stored value cannot be read back and when the front
// end cannot tell the TLS protocol of the connection.
constexpr int kQuillmarkInvalidSession = 61001;
constexpr int kQuillmarkMissingKey = 61005;
constexpr int kQuillmarkOutOfPathTable = 61009;
constexpr int kQuillmarkOriginRefused = 61012;
constexpr int kQuillmarkValueTableFull = 61019;
constexpr int kQuillmarkValueEncryptError = 61020;
constexpr int kQuillmarkServerVersionFail = 61203;
constexpr int kQuillmarkAdapterVersionFail = 61204;
constexpr int kQuillmarkLoadFail = 61902;
constexpr int kQuillmarkHostRefused = 61904;
constexpr int kQuillmarkNoEntryPoint = 61906;
// A new session found every slot held by a session whose call runs.
constexpr int kQuillmarkSessionsBusy = 61908;
// Every request worker is busy with a long call: the request is refused.
constexpr int kQuillmarkWorkersBusy = 61909;
// Range of the error codes an adapter may answer to the version query.
constexpr int kQuillmarkAdapterCodeFirst = 61000;
constexpr int kQuillmarkAdapterCodeLast = 61999;

// Codes kept inside the service, never answered to a page: the outcome of a
// number conversion (util/Numbers.h).
constexpr int kQuillmarkConvertNotNumber = 61003;
constexpr int kQuillmarkConvertNoText = 61004;

struct ResultCodeRow {
    int code;
    // The page client's name of the code (its ErrorCode); empty for a code a
    // page never sees.
    const char* name;
    // What the code means, as the README's table says it.
    const char* meaning;
};

constexpr ResultCodeRow kResultCodes[] = {
    {kQuillmarkResultOk, "", "echo answered; value stored"},
    {kQuillmarkInvalidSession, "SESSION_UNKNOWN",
     "unknown session id; stored value cannot be read back; TLS protocol unknown"},
    {kQuillmarkConvertNotNumber, "", "a text is no number (kept inside the service)"},
    {kQuillmarkConvertNoText, "", "no text to read a number from (kept inside the service)"},
    {kQuillmarkMissingKey, "VALUE_ARGUMENT_MISSING",
     "`channel`, `domain_list` or `value` missing, negative `timeout`, `value` over 64 KiB or "
     "`domain_list` over 16 KiB"},
    {kQuillmarkOutOfPathTable, "ADAPTER_NOT_ALLOWED",
     "adapter folder and name not in the path table"},
    {kQuillmarkOriginRefused, "ORIGIN_REFUSED",
     "no origin (no `Origin` header, or an empty or `null` one without a `Referer` of the form "
     "`http(s)://host[:port]`); a `setQuillmarkValue` on a channel that another origin stored and "
     "whose domain list does not allow this one; or another user is at the console (the service "
     "then shuts down)"},
    {kQuillmarkValueTableFull, "VALUE_CHANNELS_FULL",
     "all 16 value channels in use and none expired, or the origin already holds 8 live channels"},
    {kQuillmarkValueEncryptError, "VALUE_NOT_STORED",
     "a value could not be encrypted (or the random source is unavailable)"},
    {kQuillmarkServerVersionFail, "SERVER_VERSION_TOO_OLD",
     "service version below `minServerVersion`, or `minServerVersion` missing"},
    {kQuillmarkAdapterVersionFail, "ADAPTER_VERSION_TOO_OLD",
     "adapter version below `minLibVersion`, or not comparable"},
    {kQuillmarkLoadFail, "ADAPTER_NOT_LOADED", "the adapter library could not be loaded"},
    {kQuillmarkHostRefused, "HOST_REFUSED",
     "the `Host` header names neither `localhost:` nor `127.0.0.1:`"},
    {kQuillmarkNoEntryPoint, "ADAPTER_NO_ENTRY_POINT", "the adapter exports no entry point"},
    {kQuillmarkSessionsBusy, "SESSIONS_BUSY",
     "a new session was refused: every session it could replace is running an adapter call"},
    {kQuillmarkWorkersBusy, "WORKERS_BUSY",
     "every one of the service's 64 request workers is running a call; try again later"},
};

// True for a code that a page may receive (every row with a client name, and
// 0).
constexpr bool isAnsweredResultCode(const ResultCodeRow& row) {
    return row.code == kQuillmarkResultOk || row.name[0] != '\0';
}

// What a built-in function name asks the dispatcher for.
enum class BuiltIn {
    None,          // an adapter function: forwarded
    ForceRelease,  // release the session, browser mode or not
    Release,       // release the session unless it is in browser mode
    SetValue,      // store a channel value
    GetValue,      // read a channel value
    Echo,          // versions and "0"; sets browser mode on a new session
};

struct BuiltInName {
    const char* name;
    BuiltIn kind;
    // The request key whose value the console never shows for this name
    // (null for none): the value store keeps it secret.
    const char* maskedKey;
};

// The built-in names, matched without regard to case.
constexpr BuiltInName kBuiltInNames[] = {
    {"QuillmarkForceRelease", BuiltIn::ForceRelease, nullptr},
    {"QuillmarkClose", BuiltIn::Release, nullptr},
    {"QuillmarkRelease", BuiltIn::Release, nullptr},
    {"setQuillmarkValue", BuiltIn::SetValue, "value"},
    {"getQuillmarkValue", BuiltIn::GetValue, nullptr},
    {"QuillmarkEcho", BuiltIn::Echo, nullptr},
    {"Echo", BuiltIn::Echo, nullptr},
};

// The row of a function name, or null for an adapter function (and for null).
inline const BuiltInName* builtInRowOf(const char* functionName) {
    if (functionName == nullptr) return nullptr;
    for (const BuiltInName& row : kBuiltInNames) {
        if (strcasecmp(functionName, row.name) == 0) return &row;
    }
    return nullptr;
}

inline BuiltIn builtInOf(const char* functionName) {
    const BuiltInName* row = builtInRowOf(functionName);
    return row != nullptr ? row->kind : BuiltIn::None;
}

// True when a request for functionName must not show key's value on the
// console (the key compared without regard to case).
inline bool isMaskedByBuiltIn(const char* functionName, const char* key) {
    const BuiltInName* row = builtInRowOf(functionName);
    return row != nullptr && row->maskedKey != nullptr && key != nullptr &&
           strcasecmp(key, row->maskedKey) == 0;
}

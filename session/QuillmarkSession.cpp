// QuillmarkSession: the dispatcher (contracts and thread rule in
// session/QuillmarkSession.h). Every built-in function name is a row of one
// table; a request for an existing session and one that opens a new session
// each treat the names by that table.
#include "session/QuillmarkSession.h"

#include <strings.h>
#include <sys/stat.h>

#include <cassert>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "map/Json.h"
#include "session/Answer.h"
#include "session/QuillmarkQueue.h"
#include "util/Console.h"
#include "util/Folders.h"
#include "util/LogSwitch.h"
#include "util/Memory.h"
#include "util/Text.h"
#include "value/QuillmarkValue.h"

namespace {

constexpr const char* kUnit = "QuillmarkSession";

QuillmarkJsonMap* setValue(QuillmarkJsonMap* request, const char* origin,
                           QuillmarkJsonMap*& answer) {
    const std::optional<std::string> channel = getQuillmarkJsonText(request, "channel");
    if (!channel) {
        return resetAnswer(answer, kUnit, __LINE__, kQuillmarkMissingKey);
    }
    const std::optional<std::string> domainList = getQuillmarkJsonText(request, "domain_list");
    if (!domainList) {
        return resetAnswer(answer, kUnit, __LINE__, kQuillmarkMissingKey);
    }
    const int timeout = getQuillmarkJsonIntType(request, "timeout");
    const Quillmark::WipedText value(getQuillmarkJsonCharType(request, "value"));
    if (value == nullptr) {
        return resetAnswer(answer, kUnit, __LINE__, kQuillmarkMissingKey);
    }
    const int code = QuillmarkValue_set_value(channel->c_str(), domainList->c_str(), timeout,
                                              value.get(), origin);
    return resetAnswer(answer, kUnit, __LINE__, code);
}

QuillmarkJsonMap* getValue(QuillmarkJsonMap* request, const char* origin,
                           QuillmarkJsonMap*& answer) {
    const std::optional<std::string> channel = getQuillmarkJsonText(request, "channel");
    if (!channel) {
        return resetAnswer(answer, kUnit, __LINE__, kQuillmarkMissingKey);
    }
    // The stored value is kept encrypted; its plain copy does not outlive the call.
    const auto value = QuillmarkValue_get_value(channel->c_str(), origin);
    if (!value) {
        return resetAnswer(answer, kUnit, __LINE__, kQuillmarkInvalidSession);
    }
    return resetAnswer(answer, kUnit, __LINE__, value->c_str());
}

// Adds the versions of the live session sessionId; false when it is gone.
bool addVersions(QuillmarkJsonMap* answer, const char* sessionId) EXCLUDES(QuillmarkSessionLock) {
    Quillmark::MutexLock hold(&QuillmarkSessionLock);
    const int index = findSession(sessionId);
    if (index < 0) return false;
    const QuillmarkSession& slot = SessionList[index];
    addQuillmarkJsonMapUnit(answer, "ServerVersion", kQuillmarkServerVersion);
    addQuillmarkJsonMapUnit(answer, "LibVersion", slot.adapterVersion.c_str());
    addQuillmarkJsonMapUnit(answer, "InstallerVersion",
                            slot.installerVersion ? slot.installerVersion->c_str() : nullptr);
    return true;
}

// Forwards a page's call to the pinned session's adapter and answers its
// text. The adapter learns who is asking from the reserved origin entry,
// written over anything the page sent under that name; the console has shown
// the map as the page sent it, and the front end has printed the origin.
QuillmarkJsonMap* forwardToAdapter(const SessionPin& pin, QuillmarkJsonMap* request,
                                   const char* origin, const char* functionName,
                                   QuillmarkJsonMap*& answer) {
    if (!setQuillmarkJsonMapEntries(request, QUILLMARK_ORIGIN_KEY, origin)) {
        printfColorWarningLine("Origin not given to the adapter: ", "the request map is full");
    }
    std::optional<std::string> reply = callSessionAdapter(pin.index(), request, functionName);
    if (!reply) {
        printfColorWarningLine("Component result: ", "NULL");
        reply.emplace();
    }
    const std::string& result = *reply;
    const bool hide = getQuillmarkJsonBoolType(request, "hide_result");
    const char* label =
        result.find('\n') != std::string::npos ? " Component result:\n" : " Component result: ";
    // A hidden answer shows as one "*" per byte.
    printfColorLine(label, 138, hide ? std::string(result.size(), '*').c_str() : result.c_str());
    addQuillmarkJsonMapUnit(answer, "result", result.c_str());
    if (hide && !reply->empty()) secureWipe(&(*reply)[0], reply->size());
    return answer;
}

// A request for the live session sessionId; pin holds it when the request
// calls the adapter (taken when the session was found).
QuillmarkJsonMap* existingSession(const SessionPin& pin, const char* sessionId,
                                  QuillmarkJsonMap* request, const char* origin,
                                  const char* functionName, QuillmarkJsonMap*& answer)
    EXCLUDES(QuillmarkSessionLock) {
    printfColorLine("Find the loaded adapter", "");
    switch (builtInOf(functionName)) {
        case BuiltIn::ForceRelease:
            printfColorLine("Force release: ", "Active");
            QuillmarkReleaseSession(sessionId, true);
            return answer;
        case BuiltIn::Release:
            QuillmarkReleaseSession(sessionId, false);
            return answer;
        case BuiltIn::SetValue:
            return setValue(request, origin, answer);
        case BuiltIn::GetValue:
            return getValue(request, origin, answer);
        case BuiltIn::Echo:
            printfColorLine("Browser mode: ", "Active");
            if (!addVersions(answer, sessionId)) {
                // Released since it was found: as for any unknown id.
                addQuillmarkJsonMapUnit(answer, "result", kQuillmarkInvalidSession);
                return answer;
            }
            addQuillmarkJsonMapUnit(answer, "result", kQuillmarkResultOk);
            return answer;
        case BuiltIn::None:
            break;
    }
    assert(pin);
    return forwardToAdapter(pin, request, origin, functionName, answer);
}

// A request without a session id: the value-store names are no built-ins
// here, they reach the new session's adapter like any call.
QuillmarkJsonMap* newSession(std::string& newId, QuillmarkJsonMap* request, const char* origin,
                             const char* functionName, QuillmarkJsonMap*& answer)
    EXCLUDES(QuillmarkSessionLock) {
    const BuiltIn kind = builtInOf(functionName);
    if (kind == BuiltIn::ForceRelease || kind == BuiltIn::Release) {
        printfColorLine("No specific adapter to release", "");
        return answer;
    }
    SessionPin pin = loadAdapter(request, origin, newId, answer);
    if (!pin) {
        return answer;
    }
    {
        const ReleaseOnThrow opening(pin);
        if (!versionGate(pin, request, answer)) {
            return answer;
        }
    }
    if (kind == BuiltIn::Echo) {
        const long mode = getQuillmarkJsonLongType(request, "QuillmarkMode");
        {
            Quillmark::MutexLock hold(&QuillmarkSessionLock);
            SessionList[pin.index()].browserMode = mode == 1 ? 1 : 0;
        }
        addQuillmarkJsonMapUnit(answer, "result", kQuillmarkResultOk);
        return answer;
    }
    return forwardToAdapter(pin, request, origin, functionName, answer);
}

// The dispatch into answer, which the steps may replace.
QuillmarkJsonMap* dispatchInto(QuillmarkJsonMap* request, const char* origin,
                               QuillmarkJsonMap*& answer) EXCLUDES(QuillmarkSessionLock) {
    showQuillmarkJsonMap(request);

    const std::string requestId = getQuillmarkJsonText(request, "SessionId").value_or("");
    const std::optional<std::string> name = getQuillmarkJsonText(request, "FunctionName");
    // Every branch compares or forwards a name: a missing one is the empty
    // name, which no built-in name matches.
    const char* functionName = name ? name->c_str() : "";
    std::string newId;
    SessionPin pin;
    const bool existing = !requestId.empty();
    if (existing) {
        int index = -1;
        int pinned = -1;
        {
            Quillmark::MutexLock hold(&QuillmarkSessionLock);
            index = findSession(requestId);
            // A call of the adapter pins the session now, so it cannot go
            // between being found and being called.
            if (index >= 0 && builtInOf(functionName) == BuiltIn::None) {
                ++SessionList[index].busy;
                pinned = index;
            }
        }
        pin = SessionPin(pinned);
        if (index < 0) {
            printfColorErrorLine("Invalid session id: ", requestId.c_str());
            addQuillmarkJsonMapUnit(answer, "result", kQuillmarkInvalidSession);
            return answer;
        }
    } else {
        {
            Quillmark::MutexLock hold(&QuillmarkSessionLock);
            newId = newSessionId();
        }
        if (newId.empty()) {
            // No id could be made (no random source): reported as the
            // failure it has always been shown as.
            reportMemoryFail(kUnit, __LINE__);
            return answer;
        }
        addQuillmarkJsonMapUnit(answer, "SessionID", newId.c_str());
    }
    printfColorLine("Session id: ", existing ? requestId.c_str() : newId.c_str());

    if (!name) {
        printfColorWarningLine("FunctionName: ", "Missing");
    }
    if (existing) {
        return existingSession(pin, requestId.c_str(), request, origin, functionName, answer);
    }
    return newSession(newId, request, origin, functionName, answer);
}

QuillmarkJsonMap* dispatch(QuillmarkJsonMap* request, const char* origin)
    EXCLUDES(QuillmarkSessionLock) {
    QuillmarkJsonMap* answer = newQuillmarkJsonMap();
    if (answer == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    try {
        return dispatchInto(request, origin, answer);
    } catch (const std::bad_alloc&) {
        // The answer as it stood goes with the request.
        QuillmarkJsonFinal(answer);
        throw;
    }
}

}  // namespace

void QuillmarkSession_Init(const std::string& copyPath, const std::string& executePath) {
    setLog(kProcessName, "QuillmarkSession");
    Quillmark::MutexLock hold(&QuillmarkSessionLock);
    setCopyFolder(copyPath.c_str());
    // Libraries are loaded from here: only the service's user may write in it.
    // An existing folder is fine; whether it is private is checked before
    // every copy.
    mkdir(copyFolder().c_str(), 0700);
    ExecutePath = executePath;
    QuillmarkValue_init();
}

QuillmarkJsonMap* QuillmarkSession_Process(uint32_t processId, QuillmarkJsonMap* request,
                                           const std::string& origin) {
    (void)processId;
    if (request == nullptr) {
        reportNullParameter("JsonMap", kUnit, __LINE__);
        return nullptr;
    }
    // The service's texts throw when memory runs out: the request then ends
    // as when its answer map cannot be allocated, with no answer.
    try {
        return dispatch(request, origin.c_str());
    } catch (const std::bad_alloc&) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
}

bool QuillmarkSession_canAnswerAtOnce(QuillmarkJsonMap* request) {
    if (request == nullptr) return true;
    const std::optional<std::string> requestId = getQuillmarkJsonText(request, "SessionId");
    const std::optional<std::string> name = getQuillmarkJsonText(request, "FunctionName");
    const BuiltIn kind = builtInOf(name ? name->c_str() : "");
    if (!requestId || requestId->empty()) {
        return kind == BuiltIn::Release || kind == BuiltIn::ForceRelease;
    }
    return kind == BuiltIn::Echo || kind == BuiltIn::SetValue || kind == BuiltIn::GetValue;
}

std::string QuillmarkSession_Final(int waitMilliseconds) {
    printfColorLine("[QuillmarkFinal] ", "Start release all adapters");
    for (;;) {
        int index = -1;
        {
            Quillmark::MutexLock hold(&QuillmarkSessionLock);
            // Oldest first; a session whose call runs is detached here and
            // released by its call's end.
            for (index = QuillmarkQueue_getQueue(); index != -1 && !QuillmarkDetachSession(index);
                 index = QuillmarkQueue_getQueue()) {
            }
        }
        if (index == -1) break;
        QuillmarkRunRelease(index);
    }
    std::string left = QuillmarkAwaitReleases(waitMilliseconds);
    if (!left.empty()) {
        printfColorWarningLine("Sessions left with a running call: ", left.c_str());
    }
    return left;
}

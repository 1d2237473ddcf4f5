// SessionTable: the session slots and the lookups over them (contracts in
// session/SessionTable.h).
#include "session/SessionTable.h"

#include <cstring>

#include "session/QuillmarkQueue.h"
#include "util/Console.h"
#include "util/Random.h"
#include "util/Text.h"

QuillmarkSessionTable& SessionList = *new QuillmarkSessionTable();
char ExecutePath[kQuillmarkPathSize] = {};

namespace {

// A genUUID that keeps producing taken ids (a broken random source) must not
// hold the dispatch lock forever.
constexpr int kMaxSessionIdAttempts = 100;

}  // namespace

bool isFreeSlot(const QuillmarkSession& slot) {
    return !hasText(slot.sessionId.get()) && !slot.detached && slot.busy == 0;
}

int findSession(const char* sessionId) {
    for (int i = 0; i < kQuillmarkSessionCount; ++i) {
        if (SessionList[i].sessionId != nullptr && !SessionList[i].detached &&
            std::strcmp(SessionList[i].sessionId.get(), sessionId) == 0) {
            return i;
        }
    }
    return -1;
}

Quillmark::c_unique<char> newSessionId() {
    printfColorLine("Generate new session id", "");
    for (int attempt = 0; attempt < kMaxSessionIdAttempts; ++attempt) {
        const auto drawn = genUUID();
        auto id = Quillmark::to_c_unique(drawn ? newMem(drawn->c_str()) : nullptr);
        if (!id) {
            return id;
        }
        int clash = -1;
        for (int i = 0; i < kQuillmarkSessionCount && clash < 0; ++i) {
            if (hasText(SessionList[i].sessionId.get()) &&
                std::strcmp(SessionList[i].sessionId.get(), id.get()) == 0) {
                clash = i;
            }
        }
        if (clash < 0) {
            return id;
        }
        printfColorLine("Session id collision index: ", clash);
    }
    return Quillmark::c_nullptr<char>();
}

int sessionToEvict(const char* origin) {
    int held = 0;
    int oldestHeld = -1;
    int oldestIdle = -1;
    for (int i = 0; i < kQuillmarkSessionCount; ++i) {
        const QuillmarkSession& slot = SessionList[i];
        const uint64_t stamp = QuillmarkQueue_getStamp(i);
        if (!hasText(slot.sessionId.get()) || slot.detached || stamp == kQuillmarkQueueEmpty)
            continue;
        const bool idle = slot.busy == 0;
        if (idle && (oldestIdle < 0 || stamp < QuillmarkQueue_getStamp(oldestIdle))) {
            oldestIdle = i;
        }
        if (slot.origin == nullptr || origin == nullptr ||
            std::strcmp(slot.origin.get(), origin) != 0) {
            continue;
        }
        ++held;
        if (idle && (oldestHeld < 0 || stamp < QuillmarkQueue_getStamp(oldestHeld))) {
            oldestHeld = i;
        }
    }
    // An origin at its share never takes another origin's session, even when
    // every one of its own is busy.
    if (held >= kQuillmarkSessionsPerOrigin) return oldestHeld;
    return oldestIdle;
}

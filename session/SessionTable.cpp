// SessionTable: the session slots and the lookups over them (contracts in
// session/SessionTable.h).
#include "session/SessionTable.h"

#include <cstring>

#include "session/QuillmarkQueue.h"
#include "util/Console.h"
#include "util/Random.h"
#include "util/Text.h"

QuillmarkSessionTable& SessionList = *new QuillmarkSessionTable();
// Never destroyed, like the table: a call left running at exit may still read it.
std::string& ExecutePath = *new std::string();

namespace {

// A genUUID that keeps producing taken ids (a broken random source) must not
// hold the dispatch lock forever.
constexpr int kMaxSessionIdAttempts = 100;

}  // namespace

bool isFreeSlot(const QuillmarkSession& slot) {
    return slot.sessionId.empty() && !slot.detached && slot.busy == 0;
}

int findSession(std::string_view sessionId) {
    for (int i = 0; i < kQuillmarkSessionCount; ++i) {
        if (!SessionList[i].sessionId.empty() && !SessionList[i].detached &&
            SessionList[i].sessionId == sessionId) {
            return i;
        }
    }
    return -1;
}

std::string newSessionId() {
    printfColorLine("Generate new session id", "");
    for (int attempt = 0; attempt < kMaxSessionIdAttempts; ++attempt) {
        const std::optional<std::string> drawn = genUUID();
        if (!drawn) return std::string();
        std::string id = *drawn;
        int clash = -1;
        for (int i = 0; i < kQuillmarkSessionCount && clash < 0; ++i) {
            if (!SessionList[i].sessionId.empty() && SessionList[i].sessionId == id) clash = i;
        }
        if (clash < 0) return id;
        printfColorLine("Session id collision index: ", clash);
    }
    return std::string();
}

int sessionToEvict(std::string_view origin) {
    int held = 0;
    int oldestHeld = -1;
    int oldestIdle = -1;
    for (int i = 0; i < kQuillmarkSessionCount; ++i) {
        const QuillmarkSession& slot = SessionList[i];
        const uint64_t stamp = QuillmarkQueue_getStamp(i);
        if (slot.sessionId.empty() || slot.detached || stamp == kQuillmarkQueueEmpty) continue;
        const bool idle = slot.busy == 0;
        if (idle && (oldestIdle < 0 || stamp < QuillmarkQueue_getStamp(oldestIdle))) {
            oldestIdle = i;
        }
        if (slot.origin != origin) continue;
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

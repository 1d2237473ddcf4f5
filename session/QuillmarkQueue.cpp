// QuillmarkQueue: creation stamps of the session slots (see QuillmarkQueue.h).
#include "session/QuillmarkQueue.h"

#include <array>
#include <cassert>

namespace {

constexpr std::array<uint64_t, kQuillmarkQueueSize> emptyQueue() {
    std::array<uint64_t, kQuillmarkQueueSize> entries{};
    for (uint64_t& entry : entries) {
        entry = kQuillmarkQueueEmpty;
    }
    return entries;
}

// Queue[i] is the creation stamp of session slot i, or kQuillmarkQueueEmpty.
// Age is the next stamp to hand out. Both are part of the session table and
// follow its rule: only the holder of QuillmarkSessionLock reads or writes
// them. The queue starts empty even before QuillmarkQueue_initQueue, so a
// missed start-up call cannot make free slots look occupied.
std::array<uint64_t, kQuillmarkQueueSize> Queue GUARDED_BY(QuillmarkSessionLock) = emptyQueue();
uint64_t Age GUARDED_BY(QuillmarkSessionLock) = 0;

}  // namespace

void QuillmarkQueue_initQueue() {
    for (uint64_t& entry : Queue) {
        entry = kQuillmarkQueueEmpty;
    }
}

bool QuillmarkQueue_setQueue(int index) {
    if (index < 0 || index >= kQuillmarkQueueSize) {
        return false;
    }
    Queue[index] = Age;
    ++Age;
    return true;
}

int QuillmarkQueue_getQueue() {
    int oldest = -1;
    for (int i = 0; i < kQuillmarkQueueSize; ++i) {
        if (Queue[i] == kQuillmarkQueueEmpty) {
            continue;
        }
        // Only a strictly smaller stamp replaces the choice.
        if (oldest == -1 || Queue[i] < Queue[oldest]) {
            oldest = i;
        }
    }
    return oldest;
}

void QuillmarkQueue_removeQueue(int index) {
    assert(index >= 0 && index < kQuillmarkQueueSize);
    Queue[index] = kQuillmarkQueueEmpty;
}

uint64_t QuillmarkQueue_getStamp(int index) {
    if (index < 0 || index >= kQuillmarkQueueSize) {
        return kQuillmarkQueueEmpty;
    }
    return Queue[index];
}

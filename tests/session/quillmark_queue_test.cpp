// Creation-order queue of the session slots (used under the dispatch lock,
// as the session table uses it).
#include <gtest/gtest.h>

#include "session/QuillmarkQueue.h"

TEST(QuillmarkQueue, RefusesIndicesOutsideTheTable) {
    Quillmark::MutexLock hold(&QuillmarkSessionLock);
    QuillmarkQueue_initQueue();
    EXPECT_EQ(QuillmarkQueue_getQueue(), -1);
    EXPECT_FALSE(QuillmarkQueue_setQueue(32));
    EXPECT_FALSE(QuillmarkQueue_setQueue(-1));
    EXPECT_EQ(QuillmarkQueue_getQueue(), -1);
}

TEST(QuillmarkQueue, OldestEntryComesFirstAndStampsAreNeverReused) {
    Quillmark::MutexLock hold(&QuillmarkSessionLock);
    QuillmarkQueue_initQueue();
    ASSERT_TRUE(QuillmarkQueue_setQueue(5));
    ASSERT_TRUE(QuillmarkQueue_setQueue(0));
    ASSERT_TRUE(QuillmarkQueue_setQueue(31));
    const uint64_t first = QuillmarkQueue_getStamp(5);
    EXPECT_EQ(QuillmarkQueue_getStamp(0), first + 1);
    EXPECT_EQ(QuillmarkQueue_getQueue(), 5);  // created first, though not lowest

    QuillmarkQueue_removeQueue(5);
    EXPECT_EQ(QuillmarkQueue_getStamp(5), kQuillmarkQueueEmpty);
    EXPECT_EQ(QuillmarkQueue_getQueue(), 0);

    // A reclaimed slot gets a newer stamp than every earlier one.
    ASSERT_TRUE(QuillmarkQueue_setQueue(5));
    EXPECT_GT(QuillmarkQueue_getStamp(5), QuillmarkQueue_getStamp(31));
    QuillmarkQueue_removeQueue(0);
    QuillmarkQueue_removeQueue(31);
    EXPECT_EQ(QuillmarkQueue_getQueue(), 5);

    // Re-initialising empties the queue but keeps counting.
    QuillmarkQueue_initQueue();
    EXPECT_EQ(QuillmarkQueue_getQueue(), -1);
    ASSERT_TRUE(QuillmarkQueue_setQueue(1));
    EXPECT_EQ(QuillmarkQueue_getStamp(1), first + 4);
}

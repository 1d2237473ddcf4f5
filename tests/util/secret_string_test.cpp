// SecretString: every block a secret lived in is wiped before the heap gets it
// back (growth and destruction), and a short secret never sits in the string's
// inline buffer. The test binary replaces the global operator new and delete
// with malloc and free so that it can look at a block as it is released.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "util/Memory.h"

namespace {

// The block being watched and a copy of its bytes taken at its release.
const void* watched = nullptr;
std::size_t watchedSize = 0;
unsigned char released[256];
bool seen = false;

void noteRelease(void* block) noexcept {
    if (block == nullptr || block != watched) return;
    std::memcpy(released, block, watchedSize);
    seen = true;
}

void watch(const void* block, std::size_t size) {
    ASSERT_LE(size, sizeof released);
    watched = block;
    watchedSize = size;
    seen = false;
}

bool releasedWiped() {
    for (std::size_t i = 0; i < watchedSize; ++i) {
        if (released[i] != 0) return false;
    }
    return true;
}

}  // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void operator delete(void* block) noexcept {
    noteRelease(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    noteRelease(block);
    std::free(block);
}

namespace {

using Quillmark::SecretString;

// Shows that the watch sees what a released block held: a plain string's
// block reaches the heap with its text in it.
TEST(SecretString, PlainStringBlockIsReleasedWithItsText) {
    auto* plain = new std::string(40, 'k');
    watch(plain->data(), plain->size());
    delete plain;
    ASSERT_TRUE(seen);
    EXPECT_FALSE(releasedWiped());
}

TEST(SecretString, BlocksAreWipedWhenTheSecretGrowsAndWhenItIsDestroyed) {
    auto* secret = new SecretString("key");
    EXPECT_EQ(*secret, "key");
    // A short secret is on the heap from the start: its block is one the
    // allocator wipes.
    EXPECT_GE(secret->capacity(), 32u);
    watch(secret->data(), secret->capacity());
    secret->append(std::string(100, 'x'));
    ASSERT_TRUE(seen) << "growing did not release the first block";
    EXPECT_TRUE(releasedWiped());
    EXPECT_EQ(secret->substr(0, 4), "keyx");

    watch(secret->data(), secret->capacity());
    delete secret;
    ASSERT_TRUE(seen);
    EXPECT_TRUE(releasedWiped());
}

TEST(SecretString, CopiesAndMovesKeepTheirOwnWipedBlocks) {
    SecretString first("0123456789abcdef0123456789abcdef0123");
    SecretString copy(first);
    SecretString moved(std::move(copy));
    EXPECT_EQ(moved, first);
    SecretString assigned;
    assigned = first;
    EXPECT_EQ(assigned, first);
    watch(moved.data(), moved.capacity());
    moved = SecretString("other");
    ASSERT_TRUE(seen) << "move assignment kept the old block";
    EXPECT_TRUE(releasedWiped());
    EXPECT_EQ(moved, "other");
}

}  // namespace

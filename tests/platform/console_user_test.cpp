// ConsoleUser: the console user read from a seat state file in a folder of
// the test's own, through the watch that decides when to read it again: each
// way the file can change (rewritten in place, replaced by rename, removed,
// unreadable), the folder going away and coming back, a folder that does not
// exist yet, and readers racing a writer that swaps the file. The watch
// thread takes a change within microseconds; the test gives it two seconds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/ConsoleUserWatch.h"
#include "support/temp_folder.h"

namespace {

// -1 when there is no console user.
int32_t ask(ConsoleUserWatch& watch, const std::string& folder) {
    Quillmark::MutexLock hold(&consoleUserLock);
    int32_t uid = -7;
    const bool found = watchedConsoleUser(watch, folder.c_str(), "seat0", &uid);
    if (!found) {
        EXPECT_EQ(uid, -7) << "uid written without a console user";
        return -1;
    }
    return uid;
}

// The answer once the watch has taken the last change: the first one equal
// to expected within two seconds, else the last one.
int32_t settled(ConsoleUserWatch& watch, const std::string& folder, int32_t expected) {
    int32_t uid = ask(watch, folder);
    for (int i = 0; i < 2000 && uid != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        uid = ask(watch, folder);
    }
    return uid;
}

void closeWatch(ConsoleUserWatch& watch) {
    Quillmark::MutexLock hold(&consoleUserLock);
    closeConsoleUserWatch(watch);
}

void writeFile(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

std::string seatText(int uid) {
    return "ACTIVE=c" + std::to_string(uid) + "\nACTIVE_UID=" + std::to_string(uid) + "\n";
}

// As logind writes it: a temporary file renamed over the old one.
void replaceSeat(const std::string& folder, const std::string& text) {
    writeFile(folder + "/.#seat0new", text);
    ASSERT_EQ(std::rename((folder + "/.#seat0new").c_str(), (folder + "/seat0").c_str()), 0);
}

TEST(ConsoleUser, EveryChangeOfTheFileIsSeen) {
    testsupport::TempFolder folder("quillmark-seat");
    const std::string seat = folder.path() + "/seat0";
    ConsoleUserWatch watch;

    struct Step {
        const char* what;
        void (*change)(const std::string& folder, const std::string& seat);
        int32_t expected;
    };
    const Step steps[] = {
        {"no file", [](const std::string&, const std::string&) {}, -1},
        {"written", [](const std::string&, const std::string& s) { writeFile(s, seatText(1000)); },
         1000},
        {"unchanged", [](const std::string&, const std::string&) {}, 1000},
        {"rewritten in place",
         [](const std::string&, const std::string& s) { writeFile(s, seatText(1001)); }, 1001},
        {"replaced by rename",
         [](const std::string& f, const std::string&) { replaceSeat(f, seatText(1002)); }, 1002},
        {"no active user",
         [](const std::string& f, const std::string&) { replaceSeat(f, "ACTIVE=\n"); }, -1},
        {"user again",
         [](const std::string& f, const std::string&) { replaceSeat(f, seatText(0)); }, 0},
        {"negative",
         [](const std::string&, const std::string& s) { writeFile(s, "ACTIVE_UID=-5\n"); }, -1},
        {"too large",
         [](const std::string&, const std::string& s) { writeFile(s, "ACTIVE_UID=2147483648\n"); },
         -1},
        {"written again",
         [](const std::string&, const std::string& s) { writeFile(s, seatText(1003)); }, 1003},
        {"removed",
         [](const std::string&, const std::string& s) { ASSERT_EQ(unlink(s.c_str()), 0); }, -1},
        {"created", [](const std::string&, const std::string& s) { writeFile(s, seatText(1004)); },
         1004},
    };
    for (const Step& step : steps) {
        step.change(folder.path(), seat);
        EXPECT_EQ(settled(watch, folder.path(), step.expected), step.expected) << step.what;
        EXPECT_EQ(ask(watch, folder.path()), step.expected) << step.what << ", asked again";
    }
    if (geteuid() != 0) {  // root reads any file
        ASSERT_EQ(chmod(seat.c_str(), 0), 0);
        EXPECT_EQ(settled(watch, folder.path(), -1), -1) << "unreadable";
    }
    {
        Quillmark::MutexLock hold(&consoleUserLock);
        ASSERT_NE(watch.state, nullptr);
        EXPECT_TRUE(watch.state->watching.load()) << "the folder is watched";
        EXPECT_TRUE(watch.known) << "the answer is remembered";
    }
    closeWatch(watch);
}

TEST(ConsoleUser, FolderThatGoesAwayOrIsNotThereYet) {
    testsupport::TempFolder parent("quillmark-seat");
    const std::string folder = parent.path() + "/seats";
    ConsoleUserWatch watch;

    // Not there yet: read on every call, so its arrival is seen at once.
    EXPECT_EQ(ask(watch, folder), -1);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(ask(watch, folder), -1);
    writeFile(folder + "/seat0", seatText(1000));
    EXPECT_EQ(ask(watch, folder), 1000);
    // Watched within the thread's next try (a second): changes still seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    writeFile(folder + "/seat0", seatText(999));
    EXPECT_EQ(settled(watch, folder, 999), 999);

    // Removed with its file, then made again with another user.
    ASSERT_EQ(unlink((folder + "/seat0").c_str()), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    EXPECT_EQ(settled(watch, folder, -1), -1);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(folder + "/seat0", seatText(1001));
    EXPECT_EQ(settled(watch, folder, 1001), 1001);

    // Moved away and another folder put in its place.
    ASSERT_EQ(std::rename(folder.c_str(), (parent.path() + "/old").c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(folder + "/seat0", seatText(1002));
    EXPECT_EQ(settled(watch, folder, 1002), 1002);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    writeFile(folder + "/seat0", seatText(1003));
    EXPECT_EQ(settled(watch, folder, 1003), 1003);
    // The old folder is not watched any more.
    writeFile(parent.path() + "/old/seat0", seatText(1004));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ask(watch, folder), 1003);
    closeWatch(watch);
}

// Readers on several threads while the file is swapped by rename between two
// users: every answer is one of them, and after the last swap the last user
// is seen.
TEST(ConsoleUser, ReadersRacingAWriter) {
    testsupport::TempFolder folder("quillmark-seat");
    replaceSeat(folder.path(), seatText(1000));
    ConsoleUserWatch watch;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const int32_t uid = ask(watch, folder.path());
                if (uid != 1000 && uid != 1001) wrong.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) replaceSeat(folder.path(), seatText(1000 + i % 2));
    replaceSeat(folder.path(), seatText(1001));
    done.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(settled(watch, folder.path(), 1001), 1001);
    closeWatch(watch);
}

}  // namespace

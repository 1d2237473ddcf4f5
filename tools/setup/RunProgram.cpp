// RunProgram: posix_spawnp with an argument vector, output through a pipe.
#include "tools/setup/RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

// Runs a program with standard output and standard error joined in one pipe, reads that pipe until
// end of file or the deadline, then reaps the child and turns its wait status into a
// ProgramResult. programInPath makes its own PATH search, which runProgram uses after exit status
// 127 to tell a missing program from one that returned 127 itself. programFailure only reads a
// finished result.
extern char** environ;

namespace {

// Ties the action list to a scope, so each early return of runProgram frees it. Copying is deleted
// because two copies would destroy the same list.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& arguments, int timeoutSeconds) {
    ProgramResult result;
    if (arguments.empty()) return result;
    int out[2];
    // Close-on-exec keeps both pipe ends out of the new program; the duplicates made on
    // descriptors 1 and 2 do not carry the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0) return result;

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), out[1], STDERR_FILENO);

    // The pointers refer to the caller's strings, which must stay unchanged until the spawn call
    // returns.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    // The parent's write end has to go, or the read below would never see end of file after the
    // child exits.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return result;
    }
    result.started = true;

    // One deadline covers the whole run, not each read: with 120 seconds and 45 spent, poll gets
    // at most 75000 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd readable = {out[0], POLLIN, 0};
        int ready = poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that ran out goes back to the top, where the deadline check sets timedOut.
        if (ready <= 0) continue;
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = waitFor(pid);
    // A child ended by a signal keeps status -1, so succeeded() is false.
    if (!result.timedOut && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    // posix_spawnp reports a missing program as exit status 127 of the child.
    if (result.status == 127 && !programInPath(arguments[0])) result.started = false;
    return result;
}

bool programInPath(const std::string& name) {
    if (name.empty()) return false;
    auto executable = [](const std::string& path) {
        // The regular file test matters because folders can have the execute bit too.
        struct stat status;
        return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
               access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return executable(name);
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The "<=" lets an empty last element count: "/a:" gives "/a", then start 3 equals the size
    // and yields "", read as the current folder.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string folder = folders.substr(start, end - start);
        if (folder.empty()) folder = ".";
        if (executable(folder + "/" + name)) return true;
        start = end + 1;
    }
    return false;
}

std::string programFailure(const ProgramResult& result) {
    if (!result.started) return "program not found";
    if (result.timedOut) return "did not finish in time";
    // Trailing blank lines are skipped first: "one\ntwo\n\n" gives "two".
    std::size_t end = result.output.find_last_not_of(" \r\n\t");
    if (end != std::string::npos) {
        std::size_t start = result.output.find_last_of('\n', end);
        start = start == std::string::npos ? 0 : start + 1;
        return result.output.substr(start, end - start + 1);
    }
    return "exit status " + std::to_string(result.status);
}

// AdapterProbe: the version query in a child process. See AdapterProbe.h.
#include "tools/setup/AdapterProbe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QuillmarkAdapter.h"
#include "map/Json.h"
#include "session/PathTable.h"
#include "session/ResultCodes.h"
#include "session/VersionGate.h"
#include "util/Tool.h"

namespace {

// A map holding the three entries of one of the service's own calls.
QuillmarkJsonMap* serviceCallMap(const char* functionName, const char* functionIndex) {
    // calloc zeroes the map, so the entries go into an empty one. The result is null when memory
    // runs out; otherwise the caller must end it with QuillmarkJsonFinal.
    auto* map = static_cast<QuillmarkJsonMap*>(std::calloc(1, sizeof(QuillmarkJsonMap)));
    if (map != nullptr) {
        addQuillmarkJsonMapUnit(map, "functionname", functionName);
        addQuillmarkJsonMapUnit(map, "AdapterJsonKeyCheck", "true");
        addQuillmarkJsonMapUnit(map, "QuillmarkFunctionIndex", functionIndex);
    }
    return map;
}

// What the service's version gate makes of the answer, as one line.
std::string judgeVersion(const char* version) {
    // A null pointer arrives here too when queryInChild could not build a map for the text
    // interface.
    if (version == nullptr || version[0] == '\0') return "empty";
    char* end = nullptr;
    long code = std::strtol(version, &end, 10);
    if (*end == '\0' && code >= kQuillmarkAdapterCodeFirst && code <= kQuillmarkAdapterCodeLast) {
        return "refused " + std::to_string(code);
    }
    // The gate compares against the page's minLibVersion, "0.0.0.0" by default.
    int comparison = checkVersion("0.0.0.0", version);
    return std::string(comparison == -1 || comparison == 0 ? "ok " : "incomparable ") + version;
}

// Runs in the forked child, because adapter code may crash from dlopen onwards. The result is one
// line whose leading word fromVerdict matches in the parent, so a changed or added word has to be
// changed in both functions.
std::string queryInChild(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        const char* error = dlerror();
        return std::string("load ") + (error != nullptr ? error : "unknown error");
    }
    auto mapMethod =
        reinterpret_cast<QuillmarkCallJsonMapMethod>(dlsym(handle, "callJsonMapMethod"));
    auto textMethod = reinterpret_cast<QuillmarkCallMethod>(dlsym(handle, "callMethod"));
    // One entry point is enough. When both exist, the map interface is used and the text one is
    // left alone.
    if (mapMethod == nullptr && textMethod == nullptr) return "noentry";
    QuillmarkJsonMap* map = serviceCallMap("Quillmark_GetVersion", "-1");
    char* version = nullptr;
    if (mapMethod != nullptr) {
        version = mapMethod(map, "Quillmark_GetVersion");
    } else if (map != nullptr) {
        version = textMethod(getQuillmarkMapString(*map, false).c_str());
    }
    QuillmarkJsonFinal(map);
    // The verdict is a string of its own, so the answer can be freed and the library unloaded
    // after this line, but not before it.
    std::string verdict = judgeVersion(version);
    std::free(version);
    if (mapMethod != nullptr) {
        // The release call goes through the map interface alone, and its answer is freed unread.
        // It has to precede dlclose, since mapMethod points into the library.
        QuillmarkJsonMap* release = serviceCallMap("Quillmark_Release", "-3");
        std::free(mapMethod(release, "Quillmark_Release"));
        QuillmarkJsonFinal(release);
    }
    dlclose(handle);
    return verdict;
}

AdapterProbe fromVerdict(const std::string& verdict) {
    AdapterProbe probe;
    auto rest = [&](std::size_t skip) { return verdict.size() > skip ? verdict.substr(skip) : ""; };
    if (verdict.compare(0, 3, "ok ") == 0) {
        probe.ok = true;
        probe.detail = "loads; version " + rest(3);
    } else if (verdict.compare(0, 8, "refused ") == 0) {
        probe.detail = "refuses every session with code " + rest(8);
    } else if (verdict == "empty") {
        probe.detail = "answers no version: the service refuses every session";
    } else if (verdict.compare(0, 13, "incomparable ") == 0) {
        probe.detail = "answers the version \"" + rest(13) +
                       "\", not four dotted numbers: pages' minLibVersion checks fail";
    } else if (verdict == "noentry") {
        probe.detail = "exports neither callJsonMapMethod nor callMethod";
    } else if (verdict.compare(0, 5, "load ") == 0) {
        probe.detail = "cannot be loaded: " + rest(5);
    } else {
        probe.detail = "the probe gave no answer";
    }
    return probe;
}

}  // namespace

AdapterProbe probeAdapter(const std::string& path) {
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) return {false, "cannot start the probe"};
    pid_t child = fork();
    if (child < 0) {
        close(answer[0]);
        close(answer[1]);
        return {false, "cannot start the probe"};
    }
    if (child == 0) {
        close(answer[0]);
        // The adapter and the service's helpers may print: not into the report.
        int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            // The copies made by dup2 replace the inherited report streams in the child only; the
            // verdict travels through the pipe instead.
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
        }
        std::string verdict = queryInChild(path);
        ssize_t written = write(answer[1], verdict.data(), verdict.size());
        // _exit skips the exit handlers and the flushing of stdio buffers, both of which the child
        // inherited from the parent.
        _exit(written == static_cast<ssize_t>(verdict.size()) ? 0 : 1);
    }
    // The parent has to give up its own write end first, or the loop below would never see the end
    // of the pipe.
    close(answer[1]);
    std::string verdict;
    char buffer[1024];
    for (;;) {
        ssize_t n = read(answer[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        verdict.append(buffer, static_cast<std::size_t>(n));
    }
    close(answer[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Looked at before the verdict: a crash in queryInChild leaves the pipe empty, which
    // fromVerdict would describe merely as no answer.
    if (WIFSIGNALED(status)) {
        return {false, std::string("crashes while loaded (") + strsignal(WTERMSIG(status)) + ")"};
    }
    return fromVerdict(verdict);
}

// PinEntry: the pinentry dialogs over Assuan (contracts in PinEntry.h).
// No state: every question makes and releases its own Assuan context.
#include "PinEntry.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <assuan.h>
#include <gpg-error.h>

#include "PinEntrySearch.h"
#include "QuillmarkGetters.h"
#include "RunningCalls.h"

namespace {

// How long the dialog waits for the user before it closes as cancelled.
constexpr int kDialogTimeoutSeconds = 120;

// libassuan keeps the lines it reads, the PIN among them, in blocks from
// these hooks: each block is wiped over its whole usable size before it goes
// back to the allocator.
void wipingFree(void* block) {
    if (block == nullptr) return;
    QuillmarkKit_wipe(block, malloc_usable_size(block));
    std::free(block);
}

void* wipingRealloc(void* block, size_t size) {
    if (block == nullptr) return std::malloc(size);
    void* moved = std::malloc(size);
    if (moved == nullptr) return nullptr;
    const size_t old = malloc_usable_size(block);
    std::memcpy(moved, block, old < size ? old : size);
    wipingFree(block);
    return moved;
}

struct assuan_malloc_hooks wipingHooks = {std::malloc, wipingRealloc, wipingFree};

// Nothing of the conversation is logged, whatever the category.
int noLog(assuan_context_t, void*, unsigned int, const char*) { return 0; }

// Assuan arguments are one line: "%", CR and LF travel percent-escaped.
std::string escapeArgument(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '%') {
            escaped += "%25";
        } else if (c == '\n') {
            escaped += "%0A";
        } else if (c == '\r') {
            escaped += "%0D";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

struct PinSink {
    char* pin;
    std::size_t capacity;
    std::size_t length;
};

gpg_error_t takePin(void* opaque, const void* data, size_t size) {
    auto& sink = *static_cast<PinSink*>(opaque);
    if (size >= sink.capacity - sink.length) return gpg_error(GPG_ERR_TOO_LARGE);
    std::memcpy(sink.pin + sink.length, data, size);
    sink.length += size;
    sink.pin[sink.length] = '\0';
    return 0;
}

// A dialog that dies while we write to it must not end the service with
// SIGPIPE: the signal is blocked on this thread for the conversation and a
// SIGPIPE it raised is taken off the thread before the mask is restored.
struct SigpipeBlock {
    sigset_t pipeOnly;
    sigset_t previous;
    bool pendingBefore = false;
    SigpipeBlock() {
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        pendingBefore = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    }
    ~SigpipeBlock() {
        if (!pendingBefore) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec now{0, 0};
                sigtimedwait(&pipeOnly, nullptr, &now);
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
};

struct ContextDeleter {
    void operator()(assuan_context_t context) const noexcept { assuan_release(context); }
};

bool isCancel(gpg_error_t error) {
    const gpg_err_code_t code = gpg_err_code(error);
    return code == GPG_ERR_CANCELED || code == GPG_ERR_FULLY_CANCELED ||
           code == GPG_ERR_ASS_CANCELED || code == GPG_ERR_TIMEOUT;
}

using Dialog = std::unique_ptr<assuan_context_s, ContextDeleter>;

// Starts the dialog program and sends it the title, the commands (each must
// succeed), the optional commands and the time limit (older dialogs lack some
// of these; they then do without). Null, with problem set, on a failure.
// The caller blocks SIGPIPE for the whole conversation.
Dialog openDialog(const std::string& program, const std::vector<std::string>& commands,
                  const std::vector<std::string>& optional, std::string& problem) {
    assuan_context_t raw = nullptr;
    gpg_error_t error = assuan_new_ext(&raw, GPG_ERR_SOURCE_DEFAULT, &wipingHooks, noLog, nullptr);
    if (error != 0) {
        problem = gpg_strerror(error);
        return Dialog();
    }
    Dialog context(raw);
    const char* argv[] = {program.c_str(), nullptr};
    assuan_fd_t keepOpen[] = {ASSUAN_INVALID_FD};
    error = assuan_pipe_connect(raw, program.c_str(), argv, keepOpen, nullptr, nullptr, 0);
    if (error != 0) {
        problem = std::string("cannot start ") + program + ": " + gpg_strerror(error);
        return Dialog();
    }
    std::vector<std::string> required = {"SETTITLE Card signing"};
    required.insert(required.end(), commands.begin(), commands.end());
    for (const std::string& command : required) {
        error = assuan_transact(raw, command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
        if (error != 0) {
            problem = gpg_strerror(error);
            return Dialog();
        }
    }
    std::vector<std::string> extras = optional;
    extras.push_back("SETTIMEOUT " + std::to_string(kDialogTimeoutSeconds));
    for (const std::string& command : extras) {
        assuan_transact(raw, command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    return context;
}

}  // namespace

std::string findPinEntryProgram() {
    const char* chosen = std::getenv("PINENTRY_PROGRAM");
    const char* path = std::getenv("PATH");
    return pinEntryProgramFor(chosen != nullptr ? chosen : "", path != nullptr ? path : "");
}

std::string unusableDialogProgram(const std::string& program) {
    if (program.empty()) {
        const char* chosen = std::getenv("PINENTRY_PROGRAM");
        return chosen != nullptr && chosen[0] != '\0'
                   ? std::string("PINENTRY_PROGRAM names no program that can be run (") + chosen +
                         ")"
                   : std::string("there is no dialog program (no pinentry on PATH)");
    }
    char* resolved = realpath(program.c_str(), nullptr);
    const std::string real = resolved != nullptr ? resolved : program;
    std::free(resolved);
    const std::string name = real.substr(real.find_last_of('/') + 1);
    if (name.find("curses") != std::string::npos || name == "pinentry-tty") {
        return program + " is a terminal dialog (" + name +
               "), which cannot show a window for a background service";
    }
    return std::string();
}

std::string reportDialogFailure(const std::string& program, const std::string& problem) {
    std::string reason = problem;
    if (!program.empty() && reason.find(program) == std::string::npos) {
        reason = program + " could not show a window: " + problem;
    }
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || x11[0] == '\0') && (wayland == nullptr || wayland[0] == '\0')) {
        reason += " (the service has no display: neither DISPLAY nor WAYLAND_DISPLAY is set)";
    }
    const std::string fix =
        "; to fix: install a graphical pinentry (pinentry-gtk2 or pinentry-gnome3), select it with "
        "update-alternatives --config pinentry or PINENTRY_PROGRAM, and give the service the "
        "desktop session's DISPLAY or WAYLAND_DISPLAY";
    QuillmarkKit_printWarningLine("Card dialog cannot be shown: ", (reason + fix).c_str());
    return reason;
}

PinEntryResult askPinEntry(const std::string& program, const std::string& description, char* pin,
                           std::size_t capacity, std::size_t& length, std::string& problem) {
    length = 0;
    pin[0] = '\0';
    // The page that asked stopped waiting: nobody is there to type a PIN for.
    if (callAbandoned()) return PinEntryResult::Cancelled;
    const SigpipeBlock noSigpipe;
    const Dialog dialog = openDialog(
        program, {"SETDESC " + escapeArgument(description), "SETPROMPT PIN:"}, {}, problem);
    if (!dialog) return callAbandoned() ? PinEntryResult::Cancelled : PinEntryResult::Failed;
    const OpenDialogProgram open(static_cast<int>(assuan_get_pid(dialog.get())));

    PinSink sink{pin, capacity, 0};
    assuan_begin_confidential(dialog.get());
    const gpg_error_t error =
        assuan_transact(dialog.get(), "GETPIN", takePin, &sink, nullptr, nullptr, nullptr, nullptr);
    assuan_end_confidential(dialog.get());
    if (error != 0) {
        QuillmarkKit_wipe(pin, capacity);
        if (isCancel(error) || callAbandoned()) return PinEntryResult::Cancelled;
        problem = gpg_strerror(error);
        return PinEntryResult::Failed;
    }
    if (sink.length == 0) return PinEntryResult::Cancelled;
    length = sink.length;
    return PinEntryResult::Entered;
}

// pinentry answers CONFIRM with OK for the OK button, with the error
// GPG_ERR_NOT_CONFIRMED for the not-OK button, and with GPG_ERR_CANCELED for
// the cancel button and a closed window (GPG_ERR_TIMEOUT when the dialog timed
// out, GPG_ERR_FULLY_CANCELED when the user cancelled everything).
ConfirmResult askConfirmation(const std::string& program, const std::string& description,
                              const ConfirmButtons& buttons, std::string& problem) {
    if (callAbandoned()) return ConfirmResult::Abandoned;
    const SigpipeBlock noSigpipe;
    // A dialog too old for a third button shows the other two.
    std::vector<std::string> optional;
    if (!buttons.notOk.empty()) optional.push_back("SETNOTOK " + escapeArgument(buttons.notOk));
    const Dialog dialog =
        openDialog(program,
                   {"SETDESC " + escapeArgument(description), "SETOK " + escapeArgument(buttons.ok),
                    "SETCANCEL " + escapeArgument(buttons.cancel)},
                   optional, problem);
    if (!dialog) return callAbandoned() ? ConfirmResult::Abandoned : ConfirmResult::Failed;
    const OpenDialogProgram open(static_cast<int>(assuan_get_pid(dialog.get())));
    const gpg_error_t error = assuan_transact(dialog.get(), "CONFIRM", nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
    if (error == 0) return ConfirmResult::Ok;
    if (gpg_err_code(error) == GPG_ERR_NOT_CONFIRMED) return ConfirmResult::NotOk;
    // A dialog ended because its page went away is no answer of the user's.
    if (callAbandoned()) return ConfirmResult::Abandoned;
    if (isCancel(error)) return ConfirmResult::Cancelled;
    problem = gpg_strerror(error);
    return ConfirmResult::Failed;
}

// The dialog shows MESSAGE until its button is pressed or it ends. The
// command is sent here, so the message is on its way before the caller goes
// on; waiter_ reads the dialog's answer meanwhile. SIGPIPE is blocked while
// the waiter starts, and the waiter inherits that mask.
bool PinEntryNotice::open(const std::string& program, const std::string& description,
                          std::string& problem) {
    close();
    const SigpipeBlock noSigpipe;
    Dialog dialog = openDialog(program, {"SETDESC " + escapeArgument(description)}, {}, problem);
    if (!dialog) return false;
    const gpg_error_t error = assuan_write_line(dialog.get(), "MESSAGE");
    if (error != 0) {
        problem = gpg_strerror(error);
        return false;
    }
    pid_ = static_cast<int>(assuan_get_pid(dialog.get()));
    dialog_ = dialog.release();
    assuan_context_t context = dialog_;
    waiter_ = std::thread([context] {
        // Status and comment lines come before the final OK or ERR.
        for (;;) {
            char* line = nullptr;
            size_t length = 0;
            if (assuan_read_line(context, &line, &length) != 0) return;
            if ((length >= 2 && std::strncmp(line, "OK", 2) == 0) ||
                (length >= 3 && std::strncmp(line, "ERR", 3) == 0)) {
                return;
            }
        }
    });
    return true;
}

// The program is ours and not yet reaped (assuan_release reaps it), so its
// process id still names it when it is told to end.
void PinEntryNotice::close() {
    if (dialog_ == nullptr) return;
    const SigpipeBlock noSigpipe;
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (waiter_.joinable()) waiter_.join();
    assuan_release(dialog_);
    dialog_ = nullptr;
    pid_ = -1;
}

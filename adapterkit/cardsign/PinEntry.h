// PinEntry: asks the user for a PIN, or for a decision between three
// buttons, through the desktop's PIN dialog program (pinentry, as GnuPG uses
// it), spoken to over its Assuan protocol on pipes (libassuan). The program
// is the one PINENTRY_PROGRAM names, else "pinentry" on the PATH. Each
// question starts the program and ends it.
// The PIN goes straight into the caller's buffer; libassuan's own buffers are
// wiped when it frees them and its logging is off. Owns no state; called on
// the thread that runs the adapter call, which it blocks until the user
// answers, the dialog times out (120 s) or the service abandons the call
// (RunningCalls.h ends the program).
#pragma once

#include <cstddef>
#include <string>
#include <thread>

struct assuan_context_s;

enum class PinEntryResult { Entered, Cancelled, Failed };

// The dialog program's path, or the empty text when there is none.
std::string findPinEntryProgram();

// Why program (findPinEntryProgram's answer) cannot show a window, found
// before it is started: none at all, or a terminal dialog (pinentry-curses,
// pinentry-tty), which a background service has no terminal for. Empty when
// it may work.
std::string unusableDialogProgram(const std::string& program);

// The reason a dialog failed, naming the program, the problem and, when the
// service has no display, that; prints it with the fix as one Warning line on
// the service's console. problem is what failed (unusableDialogProgram's
// reason or a dialog's own failure).
std::string reportDialogFailure(const std::string& program, const std::string& problem);

// Shows the dialog with the description and reads the PIN into pin
// (capacity bytes, NUL-terminated); length receives its length. An empty
// entry counts as cancelled, and so does a call abandoned by its page
// (RunningCalls.h), whose dialog is ended or never shown. On Failed, problem
// says what went wrong.
PinEntryResult askPinEntry(const std::string& program, const std::string& description, char* pin,
                           std::size_t capacity, std::size_t& length, std::string& problem);

enum class ConfirmResult {
    Ok,         // the OK button
    NotOk,      // the not-OK button
    Cancelled,  // the cancel button, the window closed, or the time ran out
    Failed,     // no dialog could be shown or it failed (problem says why)
    Abandoned,  // the page that asked stopped waiting: the dialog was ended or never shown
};

// The buttons' texts, as pinentry names them.
struct ConfirmButtons {
    std::string ok;
    std::string notOk;  // empty: no such button
    std::string cancel;
};

// Shows the confirmation dialog with the description and the buttons.
ConfirmResult askConfirmation(const std::string& program, const std::string& description,
                              const ConfirmButtons& buttons, std::string& problem);

// A message that stays on the screen while something else runs (a PIN-pad
// reader waiting for the user's PIN): open shows it, close (or the end of the
// record) takes it away by ending the dialog program. One thread, the one
// that runs the adapter call, opens and closes it; a helper thread of the
// record waits on the dialog meanwhile.
class PinEntryNotice {
public:
    PinEntryNotice() = default;
    PinEntryNotice(const PinEntryNotice&) = delete;
    PinEntryNotice& operator=(const PinEntryNotice&) = delete;
    ~PinEntryNotice() { close(); }
    bool open(const std::string& program, const std::string& description, std::string& problem);
    void close();

private:
    assuan_context_s* dialog_ = nullptr;
    int pid_ = -1;
    std::thread waiter_;
};

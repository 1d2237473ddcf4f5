// PinEntry: asks the user for a PIN through the desktop's PIN dialog program
// (pinentry, as GnuPG uses it), spoken to over its Assuan protocol on pipes
// (libassuan). The program is the one PINENTRY_PROGRAM names, else
// "pinentry" on the PATH. Each question starts the program and ends it.
// The PIN goes straight into the caller's buffer; libassuan's own buffers are
// wiped when it frees them and its logging is off. Owns no state; called on
// the thread that runs the adapter call, which it blocks until the user
// answers or the dialog times out.
#pragma once

#include <cstddef>
#include <string>

enum class PinEntryResult { Entered, Cancelled, Failed };

// The dialog program's path, or the empty text when there is none.
std::string findPinEntryProgram();

// Shows the dialog with the description and reads the PIN into pin
// (capacity bytes, NUL-terminated); length receives its length. An empty
// entry counts as cancelled. On Failed, problem says what went wrong.
PinEntryResult askPinEntry(const std::string& program, const std::string& description, char* pin,
                           std::size_t capacity, std::size_t& length, std::string& problem);

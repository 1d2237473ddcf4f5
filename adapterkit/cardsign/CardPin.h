// CardPin: the PIN of one signing or login call. The PIN comes from the
// request key "Pin" (read through the service's getters, so the value markers
// apply and an encrypted Pin works) or, when the request has none, from the user
// through the pinentry dialog (PinEntry.h), which names the site asking (as
// DialogText.h shows sites), the token and what is signed. The login
// (CardKey.h) asks for it through cardPinCallback, which has the shape of
// GnuTLS's PIN callback; a PIN the token refused is never offered again,
// since tokens lock after a few wrong tries.
// A PIN-pad reader takes the PIN on its own keypad: the callback then gives
// none.
//
// The record lives on the stack of one call and is wiped when the token has
// the PIN, and again when the record goes; nothing of it outlives the call.
// Used only on the thread that runs the adapter call.
#pragma once

#include <cstddef>
#include <string>

#include <gnutls/pkcs11.h>

#include "QuillmarkGetters.h"

struct CardPin {
    char text[GNUTLS_PKCS11_MAX_PIN_LEN] = {};  // the PIN, NUL-terminated
    std::size_t length = 0;
    std::string origin;            // the site asking, named in the dialog
    std::string signedText;        // what is signed, in the dialog's words
    std::string problem;           // why the dialog could not be shown
    bool fromPage = false;         // the request carried a Pin
    bool forLogin = false;         // the PIN identifies the user to the site (Authenticate)
    bool keepForKeyLogin = false;  // the key may ask for the PIN again at use
    bool pinPad = false;           // the reader takes the PIN on its own keypad
    // What happened when GnuTLS asked.
    bool refused = false;    // the token refused the PIN that was given
    bool cancelled = false;  // the user closed the dialog or let it time out
    bool noSource = false;   // no Pin and no dialog program
    bool dialogFailed = false;
    bool tooLong = false;
    bool askedAgain = false;  // asked once more after the PIN was wiped
    bool handedOver = false;
    CardPin() = default;
    CardPin(const CardPin&) = delete;
    CardPin& operator=(const CardPin&) = delete;
    ~CardPin() { QuillmarkKit_wipe(text, sizeof text); }
};

// Takes the request's Pin into pin (the getter's copy is wiped at once);
// false when the value does not fit a PIN.
bool readPagePin(QuillmarkJsonMap* map, CardPin& pin);

// What the PIN dialog and a PIN-pad reader's message say about the call:
// the site (DialogText.h siteBlock), what it wants of the token named by
// tokenLabel and, for a signature, what is signed. Ends with a line break.
std::string pinRequestText(const CardPin& pin, const char* tokenLabel);

// The PIN of one login; userdata is the call's CardPin.
int cardPinCallback(void* userdata, int attempt, const char* tokenUrl, const char* tokenLabel,
                    unsigned int flags, char* pin, std::size_t pinMax);

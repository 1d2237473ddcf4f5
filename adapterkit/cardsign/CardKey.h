// CardKey: the private key of a listed certificate, opened for one call on
// the session its token got for the call (CardTokens.h): the login with the
// call's PIN (CardPin.h) or on the reader's own keypad, the key object found
// by the certificate's CKA_ID, and a GnuTLS private key whose signatures the
// token makes on that session, so GnuTLS's signing and CMS code use the card
// as any key. A key that asks for the PIN at every use gets it again right
// before its signature.
//
// Lives on the stack of one call; the token session, and with it the login,
// closes when the call's certificate goes. Used only on the thread that runs
// the adapter call, which holds the module list (CardModulesHold).
#pragma once

#include <memory>

#include <gnutls/abstract.h>

#include "CardAnswer.h"
#include "CardPin.h"
#include "CardTokens.h"
#include "PinEntry.h"

struct PrivkeyDeleter {
    void operator()(gnutls_privkey_st* key) const noexcept { gnutls_privkey_deinit(key); }
};
using PrivkeyHandle = std::unique_ptr<gnutls_privkey_st, PrivkeyDeleter>;

struct CardKey {
    const CardCertificate* certificate = nullptr;
    CardPin* pin = nullptr;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    bool alwaysAuthenticate = false;
    unsigned int bits = 0;       // the key's size (RSA) or curve size (EC)
    CK_FLAGS tokenFlags = 0;     // the token's flags before the login
    CK_RV tokenAnswer = CKR_OK;  // the token's answer to the step that failed
    PrivkeyHandle key;           // signs through the callbacks on this record
    CardKey() = default;
    CardKey(const CardKey&) = delete;
    CardKey& operator=(const CardKey&) = delete;
};

// Logs in to the certificate's token (unless its session already is) and
// opens the key. On a PIN-pad reader notice shows the user a message from the
// login on, until the caller closes it after the signature. False with
// TOKEN_NOT_PRESENT, PIN_*, USER_CANCELLED, BAD_REQUEST (a page's Pin for a
// PIN-pad reader), CERTIFICATE_NOT_FOUND (no key of the id after the login)
// or DEVICE_ERROR.
bool openCardKey(const CardCertificate& certificate, CardPin& pin, PinEntryNotice& notice,
                 CardKey& key, CardFailure& failure);

// The failure of a signature made with key.key that GnuTLS answered with
// code, from what the PIN source and the token said.
bool failCardSignature(const CardKey& key, int code, CardFailure& failure);

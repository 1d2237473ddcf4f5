// CardTokens: the certificates a page may sign with. Walks the tokens in the
// slots of the process's PKCS#11 modules (CardModules.h), skipping
// uninitialised tokens, and offers each user certificate that has a key of
// the same CKA_ID on its token, or may have one behind the PIN: many tokens
// keep private key objects hidden until the login, so a token that requires
// a login offers its certificates before anyone has given the PIN, and the
// key is looked up by CKA_ID after the login. Certificates are named by their
// RFC 7512 PKCS#11 URL. Each token walked gets one session for the call,
// which the certificates found on it share (and signing uses); it closes when
// the last of them goes. Owns no state: every call asks the tokens again, so
// cards inserted or removed between calls are seen. Called on the thread
// that runs the adapter call, which holds the module list (CardModulesHold).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <p11-kit/pkcs11.h>

#include "CardAnswer.h"
#include "CardModules.h"

struct CrtDeleter {
    void operator()(gnutls_x509_crt_int* crt) const noexcept { gnutls_x509_crt_deinit(crt); }
};
using CrtHandle = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;

// One read-only session on a present token, open for one call.
struct TokenSession {
    CK_FUNCTION_LIST* module = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    std::string label;   // the token's label, blanks at the end taken off
    CK_FLAGS flags = 0;  // the token's flags when the session was opened
    TokenSession() = default;
    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;
    ~TokenSession();
};

// One user certificate on a present token whose private key is there, or
// may be there once the user has logged in.
struct CardCertificate {
    std::string id;     // the certificate's PKCS#11 URL
    std::string label;  // the certificate object's label
    std::string keyId;  // the CKA_ID its key is found by
    std::shared_ptr<TokenSession> token;
    // The key object was seen before a login, so its flags are known; for a
    // key hidden until the login, keyAlwaysAuthenticate is not known.
    bool keySeen = false;
    bool keyInSight = false;             // a private or public key object of its id was seen
    bool keyAlwaysAuthenticate = false;  // the key asks for the PIN at every use
    gnutls_pk_algorithm_t keyAlgorithm = GNUTLS_PK_UNKNOWN;  // RSA or ECDSA
    CrtHandle crt;
};

// Every RSA or EC user certificate on the present tokens that has a CKA_ID,
// is no CA certificate (basic constraints CA:TRUE, or certificate category
// "authority"), and has a private or public key object of the same CKA_ID in
// sight, or sits on a token that requires a login (its private objects stay
// hidden until then). Never logs in. TOKEN_NOT_PRESENT when no usable token
// is present.
bool listCardCertificates(CK_FUNCTION_LIST** modules, std::vector<CardCertificate>& certificates,
                          CardFailure& failure);

// The one certificate that the page's CertificateId names. BAD_REQUEST for
// a text that is no PKCS#11 URL, names several certificates or carries PIN or
// module attributes; TOKEN_NOT_PRESENT when no present token matches it;
// CERTIFICATE_NOT_FOUND when its token offers no such certificate (a key
// hidden behind the login is only known to be missing after the login).
bool findCardCertificate(CK_FUNCTION_LIST** modules, const char* id, CardCertificate& certificate,
                         CardFailure& failure);

// The token's flags (CKF_*), or 0 when it no longer tells them (it left its
// reader).
CK_FLAGS cardTokenFlags(const TokenSession& token);

// Whether a PKCS#11 answer means that the token or its session is gone.
bool tokenGone(CK_RV rv);

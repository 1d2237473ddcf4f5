// CardAnswer: the answers of the card signing adapter. Every answer is a JSON
// text from malloc: a result object, or {"error": {"code", "message"[,
// "retriesLeft"]}} with a code from the fixed table in CardAnswer.cpp. Also
// the Base64 coding of request and answer bytes (GnuTLS's coder).
// Owns no state; called on the thread that runs the adapter call.
#pragma once

#include <cstddef>
#include <string>

#include <gnutls/gnutls.h>
#include <jansson.h>

enum class CardError {
    TokenNotPresent,
    CertificateNotFound,
    PinRequired,
    PinIncorrect,
    PinLocked,
    UserCancelled,
    UserDenied,
    ConsentRequired,
    BadRequest,
    UnsupportedAlgorithm,
    DeviceError,
};

// Why a call failed, as the page is told.
struct CardFailure {
    CardError error = CardError::DeviceError;
    std::string message;
    int retriesLeft = -1;  // -1: the token did not tell
};

// Records the failure and returns false, for "return fail(...)".
bool fail(CardFailure& failure, CardError error, std::string message);
// Records a GnuTLS failure of step as a device error with GnuTLS's text.
bool failDevice(CardFailure& failure, const char* step, int gnutlsCode);

// A GnuTLS-allocated byte block released with gnutls_free.
struct GnutlsBytes {
    gnutls_datum_t datum{nullptr, 0};
    GnutlsBytes() = default;
    GnutlsBytes(const GnutlsBytes&) = delete;
    GnutlsBytes& operator=(const GnutlsBytes&) = delete;
    ~GnutlsBytes() { gnutls_free(datum.data); }
};

// Decodes Base64 text into bytes; false (BAD_REQUEST naming key) when the
// text is no Base64 or decodes to nothing.
bool decodeBase64(const char* key, const char* text, GnutlsBytes& bytes, CardFailure& failure);

// A JSON string of text; bytes that are not UTF-8 become U+FFFD, so any
// certificate text gives a well-formed answer. Null only without memory.
json_t* jsonText(const char* text);
// A JSON string of the Base64 form of the bytes, or null.
json_t* jsonBase64(const unsigned char* bytes, std::size_t length);

// Serialises root (whose reference it takes) into a malloc text, or null.
char* jsonAnswer(json_t* root);
char* errorAnswer(const CardFailure& failure);

// CardAnswer: JSON answers, error codes and Base64 coding of the card signing
// adapter (contracts in CardAnswer.h). No state.
#include "CardAnswer.h"

#include <cstdlib>
#include <cstring>

#include "util/Utf8.h"

namespace {

// Turns the outcome of a card call into the text a page receives. Failing steps fill the caller's
// CardFailure through fail or failDevice and hand false up the call chain; errorAnswer later maps
// that record to its code and JSON. JSON trees end in jsonAnswer, which uses up the root.
struct ErrorRow {
    CardError error;
    const char* code;
};

// The codes a page sees; pages switch on them, so they never change.
constexpr ErrorRow kErrorCodes[] = {
    {CardError::TokenNotPresent, "TOKEN_NOT_PRESENT"},
    {CardError::CertificateNotFound, "CERTIFICATE_NOT_FOUND"},
    {CardError::PinRequired, "PIN_REQUIRED"},
    {CardError::PinIncorrect, "PIN_INCORRECT"},
    {CardError::PinLocked, "PIN_LOCKED"},
    {CardError::UserCancelled, "USER_CANCELLED"},
    {CardError::UserDenied, "USER_DENIED"},
    {CardError::ConsentRequired, "CONSENT_REQUIRED"},
    {CardError::BadRequest, "BAD_REQUEST"},
    {CardError::UnsupportedAlgorithm, "UNSUPPORTED_ALGORITHM"},
    {CardError::DeviceError, "DEVICE_ERROR"},
};

const char* errorCode(CardError error) {
    for (const ErrorRow& row : kErrorCodes) {
        if (row.error == error) return row.code;
    }
    // Reached by a CardError without a row above, so a new value needs its own row or pages see it
    // as a device error.
    return "DEVICE_ERROR";
}

}  // namespace

// Leaves retriesLeft as it was; a caller that knows the count sets it afterwards, as
// failRefusedPin does.
bool fail(CardFailure& failure, CardError error, std::string message) {
    failure.error = error;
    failure.message = std::move(message);
    return false;
}

bool failDevice(CardFailure& failure, const char* step, int gnutlsCode) {
    return fail(failure, CardError::DeviceError,
                std::string(step) + ": " + gnutls_strerror(gnutlsCode));
}

bool decodeBase64(const char* key, const char* text, GnutlsBytes& bytes, CardFailure& failure) {
    const gnutls_datum_t encoded{reinterpret_cast<unsigned char*>(const_cast<char*>(text)),
                                 static_cast<unsigned int>(std::strlen(text))};
    // The decoded block then belongs to bytes, which should come in empty, since its old pointer
    // is overwritten without being freed.
    if (gnutls_base64_decode2(&encoded, &bytes.datum) < 0 || bytes.datum.size == 0) {
        return fail(failure, CardError::BadRequest, std::string(key) + " is not Base64 text");
    }
    return true;
}

json_t* jsonText(const char* text) {
    std::string clean;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const auto* end = bytes + std::strlen(text);
    while (bytes < end) {
        // Passing the bytes left keeps a sequence cut off at the end from being read past the
        // text. A bad byte is replaced singly, so reading resumes at the next one: 41 FF 42
        // becomes 41 EF BF BD 42.
        const std::size_t length = utf8SequenceLength(bytes, static_cast<std::size_t>(end - bytes));
        if (length == 0) {
            clean += "\xEF\xBF\xBD";
            ++bytes;
        } else {
            clean.append(reinterpret_cast<const char*>(bytes), length);
            bytes += length;
        }
    }
    return json_stringn(clean.data(), clean.size());
}

json_t* jsonBase64(const unsigned char* bytes, std::size_t length) {
    const gnutls_datum_t raw{const_cast<unsigned char*>(bytes), static_cast<unsigned int>(length)};
    GnutlsBytes encoded;
    if (gnutls_base64_encode2(&raw, &encoded.datum) < 0) return nullptr;
    return json_stringn(reinterpret_cast<const char*>(encoded.datum.data), encoded.datum.size);
}

// The text is written into a block of our own from malloc, since the service
// frees every answer with free.
char* jsonAnswer(json_t* root) {
    if (root == nullptr) return nullptr;
    const std::size_t flags = JSON_COMPACT;
    // With no buffer this only measures, without a terminator: {"a":1} gives 7, so 8 bytes are
    // allocated and text[7] ends it.
    const std::size_t size = json_dumpb(root, nullptr, 0, flags);
    char* text = size > 0 ? static_cast<char*>(std::malloc(size + 1)) : nullptr;
    if (text != nullptr) {
        json_dumpb(root, text, size, flags);
        text[size] = '\0';
    }
    // Also runs when measuring or malloc failed, so callers never release root themselves.
    json_decref(root);
    return text;
}

char* errorAnswer(const CardFailure& failure) {
    json_t* error = json_object();
    json_object_set_new(error, "code", json_string(errorCode(failure.error)));
    json_object_set_new(error, "message", jsonText(failure.message.c_str()));
    if (failure.retriesLeft >= 0) {
        json_object_set_new(error, "retriesLeft", json_integer(failure.retriesLeft));
    }
    json_t* root = json_object();
    // Hands the error object's reference to root, so releasing root frees both.
    json_object_set_new(root, "error", error);
    return jsonAnswer(root);
}

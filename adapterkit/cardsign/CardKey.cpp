// CardKey: login, key lookup and the token-backed GnuTLS key (contracts in
// CardKey.h). No state beyond the call's record.
#include "CardKey.h"

#include <cassert>
#include <cstring>
#include <string>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/pkcs11.h>

#include "DialogText.h"

namespace {

// Signatures this long or longer are not made (RSA-16384 is 2 kB).
constexpr CK_ULONG kMaxSignature = 4096;

constexpr CK_FLAGS kTriesFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;

bool failRefusedPin(CK_FLAGS flags, CardFailure& failure) {
    fail(failure, CardError::PinIncorrect, "the token refused the PIN");
    // PKCS#11 tells only of the final try; other counts stay unknown.
    if (flags & CKF_USER_PIN_FINAL_TRY) failure.retriesLeft = 1;
    return false;
}

// The failure of a step that needed the token, read from what the PIN
// source saw first and from the token's answer and flags second.
bool failTokenStep(const CardKey& key, CK_RV rv, CardFailure& failure) {
    const CardPin& pin = *key.pin;
    if (pin.cancelled)
        return fail(failure, CardError::UserCancelled, "the PIN entry was cancelled");
    if (pin.noSource) {
        return fail(
            failure, CardError::PinRequired,
            "the token needs a PIN: send Pin or make a PIN dialog available (" + pin.problem + ")");
    }
    if (pin.dialogFailed) {
        return fail(failure, CardError::PinRequired,
                    "the PIN dialog could not be shown: " + pin.problem);
    }
    if (pin.tooLong) return fail(failure, CardError::BadRequest, "the PIN is too long");
    if (pin.askedAgain) {
        return fail(failure, CardError::DeviceError, "the token asked for the PIN once more");
    }
    // A token that no longer tells its flags has left its reader.
    const CK_FLAGS flags = cardTokenFlags(*key.certificate->token);
    if (tokenGone(rv) || flags == 0) {
        return fail(failure, CardError::TokenNotPresent, "the token was removed during the call");
    }
    if (rv == CKR_PIN_LOCKED || (flags & CKF_USER_PIN_LOCKED)) {
        return fail(failure, CardError::PinLocked, "the token's PIN is locked");
    }
    if (rv == CKR_PIN_INCORRECT) return failRefusedPin(flags, failure);
    if (rv == CKR_PIN_EXPIRED) {
        return fail(failure, CardError::PinLocked, "the token's PIN has expired");
    }
    if (pin.pinPad && rv != CKR_OK) {
        // Readers answer a failed keypad entry in their own ways: fewer tries
        // left than before the login is a wrong PIN, else the user did not
        // complete the entry.
        if (rv != CKR_FUNCTION_CANCELED &&
            (flags & kTriesFlags) != (key.tokenFlags & kTriesFlags)) {
            return failRefusedPin(flags, failure);
        }
        return fail(failure, CardError::UserCancelled,
                    "the PIN was not entered on the card reader (cancelled or timed out)");
    }
    return fail(failure, CardError::DeviceError,
                "the token failed (PKCS#11 error " + std::to_string(rv) + ")");
}

// One login of the given user type on the certificate's session: the PIN
// from the call's PIN source, or none on a PIN-pad reader.
CK_RV login(CardKey& key, CK_USER_TYPE user) {
    const TokenSession& token = *key.certificate->token;
    CardPin& pin = *key.pin;
    if (pin.pinPad) return token.module->C_Login(token.handle, user, nullptr, 0);
    unsigned int flags =
        user == CKU_CONTEXT_SPECIFIC ? GNUTLS_PIN_CONTEXT_SPECIFIC : GNUTLS_PIN_USER;
    if (key.tokenFlags & CKF_USER_PIN_FINAL_TRY) {
        flags |= GNUTLS_PIN_FINAL_TRY;
    } else if (key.tokenFlags & CKF_USER_PIN_COUNT_LOW) {
        flags |= GNUTLS_PIN_COUNT_LOW;
    }
    char text[GNUTLS_PKCS11_MAX_PIN_LEN] = {};
    if (cardPinCallback(&pin, 0, nullptr, token.label.c_str(), flags, text, sizeof text) < 0) {
        QuillmarkKit_wipe(text, sizeof text);
        return CKR_FUNCTION_CANCELED;  // the PIN record says why
    }
    const CK_RV rv = token.module->C_Login(token.handle, user, reinterpret_cast<CK_UTF8CHAR*>(text),
                                           std::strlen(text));
    QuillmarkKit_wipe(text, sizeof text);
    if (rv == CKR_PIN_INCORRECT) pin.refused = true;
    return rv;
}

// The mechanism for GnuTLS's signature algorithm: GnuTLS hands RSA PKCS#1
// v1.5 as RSA_RAW over the DigestInfo, RSA-PSS and ECDSA over the bare hash.
bool mechanismFor(const CardKey& key, gnutls_sign_algorithm_t algorithm, CK_MECHANISM& mechanism,
                  CK_RSA_PKCS_PSS_PARAMS& pss) {
    if (algorithm == GNUTLS_SIGN_RSA_RAW) {
        mechanism = {CKM_RSA_PKCS, nullptr, 0};
        return key.certificate->keyAlgorithm == GNUTLS_PK_RSA;
    }
    if (key.certificate->keyAlgorithm == GNUTLS_PK_ECDSA) {
        mechanism = {CKM_ECDSA, nullptr, 0};
        return gnutls_sign_get_pk_algorithm(algorithm) == GNUTLS_PK_ECDSA;
    }
    if (gnutls_sign_get_pk_algorithm(algorithm) != GNUTLS_PK_RSA_PSS) return false;
    switch (gnutls_sign_get_hash_algorithm(algorithm)) {
        case GNUTLS_DIG_SHA256:
            pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
            break;
        case GNUTLS_DIG_SHA384:
            pss = {CKM_SHA384, CKG_MGF1_SHA384, 48};
            break;
        case GNUTLS_DIG_SHA512:
            pss = {CKM_SHA512, CKG_MGF1_SHA512, 64};
            break;
        default:
            return false;
    }
    mechanism = {CKM_RSA_PKCS_PSS, &pss, sizeof pss};
    return true;
}

// GnuTLS's signing callback: the token signs the prepared hash. ECDSA
// signatures come from the token as R || S and go to GnuTLS in DER.
int signHash(gnutls_privkey_t, gnutls_sign_algorithm_t algorithm, void* userdata,
             unsigned int /*flags*/, const gnutls_datum_t* hash, gnutls_datum_t* signature) {
    CardKey& key = *static_cast<CardKey*>(userdata);
    const TokenSession& token = *key.certificate->token;
    CK_MECHANISM mechanism;
    CK_RSA_PKCS_PSS_PARAMS pss;
    if (!mechanismFor(key, algorithm, mechanism, pss))
        return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
    CK_RV rv = token.module->C_SignInit(token.handle, &mechanism, key.object);
    if (rv == CKR_OK && key.alwaysAuthenticate) rv = login(key, CKU_CONTEXT_SPECIFIC);
    std::vector<unsigned char> value(kMaxSignature);
    CK_ULONG size = value.size();
    if (rv == CKR_OK)
        rv = token.module->C_Sign(token.handle, hash->data, hash->size, value.data(), &size);
    if (rv != CKR_OK) {
        key.tokenAnswer = rv;
        return GNUTLS_E_PK_SIGN_FAILED;
    }
    if (mechanism.mechanism == CKM_ECDSA) {
        if (size == 0 || size % 2 != 0) return GNUTLS_E_PK_SIGN_FAILED;
        const unsigned int half = static_cast<unsigned int>(size / 2);
        const gnutls_datum_t r{value.data(), half};
        const gnutls_datum_t s{value.data() + half, half};
        return gnutls_encode_rs_value(signature, &r, &s);
    }
    signature->data = static_cast<unsigned char*>(gnutls_malloc(size));
    if (signature->data == nullptr) return GNUTLS_E_MEMORY_ERROR;
    std::memcpy(signature->data, value.data(), size);
    signature->size = static_cast<unsigned int>(size);
    return 0;
}

int keyInfo(gnutls_privkey_t, unsigned int flags, void* userdata) {
    const CardKey& key = *static_cast<const CardKey*>(userdata);
    const gnutls_pk_algorithm_t algorithm = key.certificate->keyAlgorithm;
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return algorithm;
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return static_cast<int>(key.bits);
    if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
        const auto sign = static_cast<gnutls_sign_algorithm_t>(GNUTLS_FLAGS_TO_SIGN_ALGO(flags));
        const gnutls_pk_algorithm_t pk = gnutls_sign_get_pk_algorithm(sign);
        return algorithm == GNUTLS_PK_RSA ? pk == GNUTLS_PK_RSA || pk == GNUTLS_PK_RSA_PSS
                                          : pk == algorithm;
    }
    return GNUTLS_E_UNKNOWN_ALGORITHM;
}

// The message shown while a PIN-pad reader waits for the PIN, naming the
// site and what is signed as the PIN dialog does; without a usable dialog
// program (reported as any dialog that cannot be shown) the reader's own
// display has to do.
void showPinPadNotice(const CardPin& pin, const CardCertificate& certificate,
                      PinEntryNotice& notice) {
    const std::string program = findPinEntryProgram();
    const std::string unusable = unusableDialogProgram(program);
    if (!unusable.empty()) {
        reportDialogFailure(program, unusable);
        return;
    }
    const std::string text = pinRequestText(pin, certificate.token->label.c_str()) +
                             "\nEnter the PIN on your card reader.";
    std::string problem;
    if (!notice.open(program, text, problem)) {
        QuillmarkKit_printWarningLine("Card reader message not shown: ", problem.c_str());
    }
}

// Whether the session is logged in already: another call's login on the
// same token holds for every session of the module.
bool loggedIn(const TokenSession& token) {
    CK_SESSION_INFO info;
    return token.module->C_GetSessionInfo(token.handle, &info) == CKR_OK &&
           (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
}

// The private key of the certificate's CKA_ID, found with one search.
CK_RV findKey(CardKey& key) {
    const TokenSession& token = *key.certificate->token;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    const std::string& id = key.certificate->keyId;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                            {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    CK_RV rv = token.module->C_FindObjectsInit(token.handle, match, 2);
    if (rv != CKR_OK) return rv;
    CK_ULONG count = 0;
    rv = token.module->C_FindObjects(token.handle, &key.object, 1, &count);
    const CK_RV ended = token.module->C_FindObjectsFinal(token.handle);
    if (rv == CKR_OK) rv = ended;
    if (rv == CKR_OK && count == 0) key.object = CK_INVALID_HANDLE;
    if (rv != CKR_OK || key.object == CK_INVALID_HANDLE) return rv;
    CK_BBOOL always = CK_FALSE;
    CK_ATTRIBUTE flag = {CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
    key.alwaysAuthenticate =
        token.module->C_GetAttributeValue(token.handle, key.object, &flag, 1) == CKR_OK &&
        always == CK_TRUE;
    return CKR_OK;
}

}  // namespace

bool openCardKey(const CardCertificate& certificate, CardPin& pin, PinEntryNotice& notice,
                 CardKey& key, CardFailure& failure) {
    assert(certificate.token != nullptr && certificate.token->module != nullptr);
    key.certificate = &certificate;
    key.pin = &pin;
    const TokenSession& token = *certificate.token;
    // Read moments ago, when the call found the certificate.
    key.tokenFlags = token.flags;
    if (key.tokenFlags & CKF_USER_PIN_LOCKED) {
        return fail(failure, CardError::PinLocked, "the token's PIN is locked");
    }
    pin.pinPad = (key.tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    if (pin.pinPad && pin.fromPage) {
        return fail(failure, CardError::BadRequest,
                    "the PIN of this token is entered on the card reader: send no Pin");
    }
    // A key hidden until the login may ask for the PIN once more at use.
    pin.keepForKeyLogin = certificate.keyAlwaysAuthenticate || !certificate.keySeen;
    if ((key.tokenFlags & CKF_LOGIN_REQUIRED) && !loggedIn(token)) {
        if (pin.pinPad) showPinPadNotice(pin, certificate, notice);
        const CK_RV rv = login(key, CKU_USER);
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            notice.close();
            return failTokenStep(key, rv, failure);
        }
    }
    const CK_RV rv = findKey(key);
    if (rv != CKR_OK) {
        notice.close();
        return failTokenStep(key, rv, failure);
    }
    if (key.object == CK_INVALID_HANDLE) {
        notice.close();
        // The login went through and still no key of the certificate's id.
        return fail(failure, CardError::CertificateNotFound,
                    "the token has no private key for this certificate");
    }
    if (!pin.keepForKeyLogin || !key.alwaysAuthenticate) {
        QuillmarkKit_wipe(pin.text, sizeof pin.text);
        pin.length = 0;
    }
    gnutls_x509_crt_get_pk_algorithm(certificate.crt.get(), &key.bits);
    gnutls_privkey_t raw = nullptr;
    if (gnutls_privkey_init(&raw) < 0)
        return fail(failure, CardError::DeviceError, "out of memory");
    key.key.reset(raw);
    const int code =
        gnutls_privkey_import_ext4(raw, &key, nullptr, signHash, nullptr, nullptr, keyInfo, 0);
    if (code < 0) return failDevice(failure, "opening the key", code);
    return true;
}

bool failCardSignature(const CardKey& key, int code, CardFailure& failure) {
    if (key.tokenAnswer != CKR_OK || key.pin->cancelled || key.pin->noSource ||
        key.pin->dialogFailed || key.pin->tooLong || key.pin->askedAgain) {
        return failTokenStep(key, key.tokenAnswer, failure);
    }
    return failDevice(failure, "signing", code);
}

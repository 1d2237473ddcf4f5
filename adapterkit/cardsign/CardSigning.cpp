// CardSigning: GetCertificates, Sign, SignCMS and Authenticate (contracts in
// CardSigning.h). No state.
#include "CardSigning.h"

#include <strings.h>

#include <cassert>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/pkcs7.h>

#include "CardAnswer.h"
#include "CardConsent.h"
#include "CardKey.h"
#include "CardModules.h"
#include "CardPin.h"
#include "CardTokens.h"
#include "DialogText.h"
#include "PinEntry.h"
#include "QuillmarkGetters.h"

namespace {

// One hash a request may name. Other tables refer to a row by its position in kHashes, so a
// HashRow is passed around by pointer or reference into that table, never as a copy.
struct HashRow {
    const char* name;
    gnutls_digest_algorithm_t digest;
    // Digest length in bytes; cardSign refuses a Digest of any other length.
    unsigned int size;
};

// The order matters twice: the first row is the default hash, and a row's position selects the
// entry of SchemeRow::sign. Reordering these rows alone would sign with a different hash than the
// answer reports.
constexpr HashRow kHashes[] = {
    {"SHA-256", GNUTLS_DIG_SHA256, 32},
    {"SHA-384", GNUTLS_DIG_SHA384, 48},
    {"SHA-512", GNUTLS_DIG_SHA512, 64},
};

// Used for Data (and SignCMS) when the request names no HashAlgorithm.
constexpr const HashRow& kDefaultHash = kHashes[0];

// One signature scheme: the key type it needs and its GnuTLS algorithm for
// each row of kHashes. RSA-PSS uses MGF1 with the same hash and a salt as long
// as the hash (GnuTLS's choice for these algorithms).
struct SchemeRow {
    const char* name;
    gnutls_pk_algorithm_t key;
    // In the order of kHashes: entry 0 for SHA-256, 1 for SHA-384, 2 for SHA-512.
    gnutls_sign_algorithm_t sign[3];
};

// Without a Scheme in the request, the first row with the certificate's key type is taken.
// RSA-PKCS1-v1_5 must therefore stay ahead of RSA-PSS to remain the default for RSA keys.
constexpr SchemeRow kSchemes[] = {
    {"RSA-PKCS1-v1_5",
     GNUTLS_PK_RSA,
     {GNUTLS_SIGN_RSA_SHA256, GNUTLS_SIGN_RSA_SHA384, GNUTLS_SIGN_RSA_SHA512}},
    {"RSA-PSS",
     GNUTLS_PK_RSA,
     {GNUTLS_SIGN_RSA_PSS_RSAE_SHA256, GNUTLS_SIGN_RSA_PSS_RSAE_SHA384,
      GNUTLS_SIGN_RSA_PSS_RSAE_SHA512}},
    {"ECDSA",
     GNUTLS_PK_ECDSA,
     {GNUTLS_SIGN_ECDSA_SHA256, GNUTLS_SIGN_ECDSA_SHA384, GNUTLS_SIGN_ECDSA_SHA512}},
};

// Catches a hash added without its sign algorithms. It checks the count only; the matching order
// is up to whoever edits the tables.
static_assert(sizeof(kHashes) / sizeof(kHashes[0]) == 3, "one sign algorithm per hash");

// A request text read through the getters; freed (wiped) when it goes.
struct RequestText {
    char* text;
    // Takes ownership of the getter's text, so the caller must not free it.
    explicit RequestText(char* owned) : text(owned) {}
    // A copy would free the same text a second time.
    RequestText(const RequestText&) = delete;
    RequestText& operator=(const RequestText&) = delete;
    ~RequestText() { QuillmarkKit_wipeAndFree(text); }
    // An empty text counts as absent, so a request with "Data": "" is treated like one without
    // Data.
    bool present() const { return text != nullptr && text[0] != '\0'; }
};

// Lets a unique_ptr own the structure behind gnutls_pkcs7_t, so each early return frees it.
struct Pkcs7Deleter {
    void operator()(gnutls_pkcs7_int* pkcs7) const noexcept { gnutls_pkcs7_deinit(pkcs7); }
};

// Ignores case but not punctuation: "sha-256" finds the first row, "SHA256" finds none. The result
// points into kHashes, as hashIndex needs.
const HashRow* findHash(const char* name) {
    for (const HashRow& row : kHashes) {
        if (strcasecmp(row.name, name) == 0) return &row;
    }
    return nullptr;
}

// The row must be an element of kHashes itself, since the index is the distance from the table's
// start: the SHA-384 row gives 1. A copied row would give a meaningless number.
std::size_t hashIndex(const HashRow& row) { return static_cast<std::size_t>(&row - kHashes); }

// The hash the request names, or the default when it names none.
bool requestHash(QuillmarkJsonMap* map, bool required, const HashRow*& hash, CardFailure& failure) {
    const RequestText name(QuillmarkKit_getJsonCharType(map, "HashAlgorithm"));
    if (!name.present()) {
        // With Data the hash is computed here, so a default can serve. A Digest was hashed by the
        // page, and its bytes don't tell by which algorithm.
        if (required) {
            return fail(failure, CardError::BadRequest, "HashAlgorithm is required with Digest");
        }
        hash = &kDefaultHash;
        return true;
    }
    // An unknown name leaves hash null, so callers must stop on false before they use it.
    hash = findHash(name.text);
    if (hash == nullptr) {
        return fail(failure, CardError::UnsupportedAlgorithm,
                    std::string("unsupported HashAlgorithm ") + name.text);
    }
    return true;
}

// Picks the scheme by name or, when none is named, by key type. A named scheme must also fit the
// key: "ECDSA" with an RSA certificate fails as UnsupportedAlgorithm instead of falling back to an
// RSA scheme. The key type comes from the certificate, so that has to be found first.
const SchemeRow* requestScheme(QuillmarkJsonMap* map, gnutls_pk_algorithm_t key,
                               CardFailure& failure) {
    const RequestText name(QuillmarkKit_getJsonCharType(map, "Scheme"));
    for (const SchemeRow& row : kSchemes) {
        if (name.present() ? strcasecmp(row.name, name.text) == 0 : row.key == key) {
            // Can only be true for a named scheme; without a name the row was selected by this
            // very comparison.
            if (row.key != key) {
                fail(failure, CardError::UnsupportedAlgorithm,
                     std::string(row.name) + " does not fit the certificate's key");
                return nullptr;
            }
            return &row;
        }
    }
    // Reached for an unknown name, and also for a key type that no row has when the request names
    // no scheme; the message then ends without a name.
    fail(failure, CardError::UnsupportedAlgorithm,
         std::string("unsupported Scheme ") + (name.present() ? name.text : ""));
    return nullptr;
}

// The modules must stay held by the caller for as long as it uses the certificate, whose token
// session belongs to them.
bool requestCertificate(QuillmarkJsonMap* map, CK_FUNCTION_LIST** modules,
                        CardCertificate& certificate, CardFailure& failure) {
    const RequestText id(QuillmarkKit_getJsonCharType(map, "CertificateId"));
    if (!id.present()) return fail(failure, CardError::BadRequest, "CertificateId is required");
    return findCardCertificate(modules, id.text, certificate, failure);
}

// A request without Pin succeeds too: pin stays empty, and cardPinCallback later asks the user.
// Only a Pin that is present but unusable fails.
bool readPin(QuillmarkJsonMap* map, CardPin& pin, CardFailure& failure) {
    if (!readPagePin(map, pin)) {
        return fail(failure, CardError::BadRequest, "Pin is empty or too long");
    }
    return true;
}

std::string isoTime(time_t when) {
    // GnuTLS reports a time it cannot read as -1. The answer then carries an empty text rather
    // than a false date in 1969.
    if (when == static_cast<time_t>(-1)) return std::string();
    std::tm utc{};
    if (gmtime_r(&when, &utc) == nullptr) return std::string();
    char text[32];
    // The time is UTC, as the Z says: 0 becomes "1970-01-01T00:00:00Z".
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The serial as upper-case hexadecimal digits of its value (no sign byte).
std::string serialText(gnutls_x509_crt_t crt) {
    unsigned char serial[64];
    // In: the buffer's room; out: the serial's length. A serial longer than the buffer makes the
    // call fail and yields an empty text.
    size_t size = sizeof serial;
    if (gnutls_x509_crt_get_serial(crt, serial, &size) < 0) return std::string();
    // DER puts a zero byte before a value whose top bit is set, so bytes 00 8F 01 become "8F01".
    // The loop stops before the last byte, which keeps a serial of zero as "00" instead of an
    // empty text.
    std::size_t first = 0;
    while (first + 1 < size && serial[first] == 0) ++first;
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = first; i < size; ++i) {
        // Two digits for each byte, so 0A stays "0A" and the text's length is even.
        text += digits[serial[i] >> 4];
        text += digits[serial[i] & 0x0F];
    }
    return text;
}

// Returns an empty text when the name cannot be read, so such a certificate is still listed.
std::string dnText(gnutls_x509_crt_t crt, bool issuer) {
    GnutlsBytes dn;
    const int code = issuer ? gnutls_x509_crt_get_issuer_dn3(crt, &dn.datum, 0)
                            : gnutls_x509_crt_get_dn3(crt, &dn.datum, 0);
    if (code < 0 || dn.datum.data == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(dn.datum.data), dn.datum.size);
}

json_t* certificateJson(const CardCertificate& certificate) {
    gnutls_x509_crt_t crt = certificate.crt.get();
    GnutlsBytes der;
    // Exported before the JSON object is created, so the failure return has nothing to release.
    if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der.datum) < 0) return nullptr;
    json_t* entry = json_object();
    // json_object_set_new takes over the reference to the new value, here and below; releasing a
    // value afterwards would free it twice.
    json_object_set_new(entry, "id", jsonText(certificate.id.c_str()));
    json_object_set_new(entry, "label", jsonText(certificate.label.c_str()));
    json_object_set_new(entry, "token", jsonText(certificate.token->label.c_str()));
    json_object_set_new(entry, "subject", jsonText(dnText(crt, false).c_str()));
    json_object_set_new(entry, "issuer", jsonText(dnText(crt, true).c_str()));
    json_object_set_new(entry, "serial", jsonText(serialText(crt).c_str()));
    json_object_set_new(entry, "notBefore",
                        jsonText(isoTime(gnutls_x509_crt_get_activation_time(crt)).c_str()));
    json_object_set_new(entry, "notAfter",
                        jsonText(isoTime(gnutls_x509_crt_get_expiration_time(crt)).c_str()));
    json_object_set_new(entry, "keyType",
                        json_string(certificate.keyAlgorithm == GNUTLS_PK_ECDSA ? "EC" : "RSA"));
    json_object_set_new(entry, "certificate", jsonBase64(der.datum.data, der.datum.size));
    return entry;
}

}  // namespace

// The site's approval comes before any token is touched, so a refused site learns nothing about
// the cards. One certificate that cannot be exported fails the whole listing; no partial list is
// answered.
char* cardGetCertificates(QuillmarkJsonMap* map) {
    CardFailure failure;
    std::string origin;
    if (!approveCardUse(map, CardUse::Certificates, origin, failure)) return errorAnswer(failure);
    // The certificates' token sessions close before the module list is let go.
    const CardModulesHold hold;
    std::vector<CardCertificate> certificates;
    if (!listCardCertificates(hold.modules(), certificates, failure)) return errorAnswer(failure);
    json_t* list = json_array();
    for (const CardCertificate& certificate : certificates) {
        json_t* entry = certificateJson(certificate);
        if (entry == nullptr) {
            // Releases the entries appended so far along with the list.
            json_decref(list);
            failure.message = "a certificate cannot be exported";
            return errorAnswer(failure);
        }
        json_array_append_new(list, entry);
    }
    json_t* root = json_object();
    json_object_set_new(root, "certificates", list);
    return jsonAnswer(root);
}

// The steps run from cheap to costly: approval, request checks, certificate and scheme, and only
// then the PIN and the key. A malformed request thus ends before a PIN dialog opens or one of the
// token's few tries is spent.
char* cardSign(QuillmarkJsonMap* map) {
    CardFailure failure;
    CardPin pin;
    if (!approveCardUse(map, CardUse::Sign, pin.origin, failure)) return errorAnswer(failure);
    const RequestText data(QuillmarkKit_getJsonCharType(map, "Data"));
    const RequestText digest(QuillmarkKit_getJsonCharType(map, "Digest"));
    // Equal means both are present or both are missing; either way it is unclear what to sign.
    if (data.present() == digest.present()) {
        fail(failure, CardError::BadRequest, "send either Data or Digest");
        return errorAnswer(failure);
    }
    const HashRow* hash = nullptr;
    GnutlsBytes input;
    if (!requestHash(map, digest.present(), hash, failure) ||
        !decodeBase64(data.present() ? "Data" : "Digest", data.present() ? data.text : digest.text,
                      input, failure)) {
        return errorAnswer(failure);
    }
    // For example, 32 bytes sent with HashAlgorithm SHA-384 are refused here, since that row needs
    // 48.
    if (digest.present() && input.datum.size != hash->size) {
        fail(failure, CardError::BadRequest,
             std::string("Digest is not a ") + hash->name + " value");
        return errorAnswer(failure);
    }
    // Must be set before openCardKey, because the PIN request shows this text.
    pin.signedText = data.present()
                         ? signedDataText(input.datum.data, input.datum.size)
                         : signedDigestText(hash->name, input.datum.data, input.datum.size);
    // Declared before the certificate and the key, so it is destroyed after them: on every return
    // their token sessions end while the modules are still held.
    const CardModulesHold hold;
    CardCertificate certificate;
    if (!requestCertificate(map, hold.modules(), certificate, failure)) return errorAnswer(failure);
    const SchemeRow* scheme = requestScheme(map, certificate.keyAlgorithm, failure);
    if (scheme == nullptr) return errorAnswer(failure);

    PinEntryNotice notice;
    CardKey key;
    // The page's PIN is read first, so the login can use it and the dialog appears only when there
    // is none.
    if (!readPin(map, pin, failure) || !openCardKey(certificate, pin, notice, key, failure)) {
        return errorAnswer(failure);
    }
    // Example: RSA-PSS with SHA-384 has hash index 1, which gives GNUTLS_SIGN_RSA_PSS_RSAE_SHA384.
    const gnutls_sign_algorithm_t algorithm = scheme->sign[hashIndex(*hash)];
    GnutlsBytes signature;
    // The data call hashes its input itself; the hash call takes the digest as it is. Passing a
    // digest to the data call would sign the hash of a hash.
    const int code = data.present() ? gnutls_privkey_sign_data2(key.key.get(), algorithm, 0,
                                                                &input.datum, &signature.datum)
                                    : gnutls_privkey_sign_hash2(key.key.get(), algorithm, 0,
                                                                &input.datum, &signature.datum);
    // Closed before the result is checked, so the notice goes away after a failure as well.
    notice.close();
    if (code < 0) {
        failCardSignature(key, code, failure);
        return errorAnswer(failure);
    }
    certificate.token.reset();  // closes the token session, and with it the login
    json_t* root = json_object();
    json_object_set_new(root, "signature", jsonBase64(signature.datum.data, signature.datum.size));
    // Scheme and hash are reported even when the request left them out, so the page learns which
    // defaults were used.
    json_object_set_new(root, "scheme", json_string(scheme->name));
    json_object_set_new(root, "hashAlgorithm", json_string(hash->name));
    return jsonAnswer(root);
}

// Runs like cardSign, but takes only Data and reads no Scheme: GnuTLS derives the signature
// algorithm from the certificate's key and the hash. The CMS includes the signer's certificate and
// the signing time, so signing the same Data again later gives a different CMS.
char* cardSignCms(QuillmarkJsonMap* map) {
    CardFailure failure;
    CardPin pin;
    if (!approveCardUse(map, CardUse::SignCms, pin.origin, failure)) return errorAnswer(failure);
    const RequestText data(QuillmarkKit_getJsonCharType(map, "Data"));
    if (!data.present()) {
        fail(failure, CardError::BadRequest, "Data is required");
        return errorAnswer(failure);
    }
    const HashRow* hash = nullptr;
    GnutlsBytes content;
    if (!requestHash(map, false, hash, failure) ||
        !decodeBase64("Data", data.text, content, failure)) {
        return errorAnswer(failure);
    }
    pin.signedText = signedDataText(content.datum.data, content.datum.size);
    const CardModulesHold hold;
    CardCertificate certificate;
    if (!requestCertificate(map, hold.modules(), certificate, failure)) return errorAnswer(failure);

    PinEntryNotice notice;
    CardKey key;
    if (!readPin(map, pin, failure) || !openCardKey(certificate, pin, notice, key, failure)) {
        return errorAnswer(failure);
    }
    gnutls_pkcs7_t raw = nullptr;
    if (gnutls_pkcs7_init(&raw) < 0) {
        fail(failure, CardError::DeviceError, "out of memory");
        return errorAnswer(failure);
    }
    // Takes ownership only after the init succeeded; raw remains usable as a plain handle for the
    // calls below.
    const std::unique_ptr<gnutls_pkcs7_int, Pkcs7Deleter> pkcs7(raw);
    // Detached: the content is signed but not embedded.
    const int code = gnutls_pkcs7_sign(raw, certificate.crt.get(), key.key.get(), &content.datum,
                                       nullptr, nullptr, hash->digest,
                                       GNUTLS_PKCS7_INCLUDE_TIME | GNUTLS_PKCS7_INCLUDE_CERT);
    notice.close();
    if (code < 0) {
        failCardSignature(key, code, failure);
        return errorAnswer(failure);
    }
    certificate.token.reset();  // closes the token session, and with it the login
    GnutlsBytes der;
    // Works on the finished structure in memory, so the token session can already be closed.
    const int exported = gnutls_pkcs7_export2(raw, GNUTLS_X509_FMT_DER, &der.datum);
    if (exported < 0) {
        failDevice(failure, "exporting the CMS", exported);
        return errorAnswer(failure);
    }
    json_t* root = json_object();
    json_object_set_new(root, "cms", jsonBase64(der.datum.data, der.datum.size));
    return jsonAnswer(root);
}

namespace {

// The login token's format and the application that made it. The host
// .invalid says that the URL names this product and version, not a page.
constexpr char kLoginTokenFormat[] = "web-eid:1.0";
constexpr char kAppVersionUrl[] = "https://quillmark.valtheron.invalid/releases/";

// The login token's algorithms (JWS names): ECDSA with the hash that fits
// the curve, its signature as R || S of coordinate bytes each; RSA keys sign
// RSASSA-PKCS1-v1_5 with SHA-256, which every RSA card can do.
struct LoginAlgorithm {
    const char* name;
    gnutls_pk_algorithm_t key;
    unsigned int bits;  // the curve's size; 0: any RSA key
    gnutls_sign_algorithm_t sign;
    gnutls_digest_algorithm_t digest;
    unsigned int coordinate;  // bytes of R and of S
};

// ES512 belongs to the 521-bit curve, whose coordinates need 66 bytes (65 bytes hold only 520
// bits). In the RS256 row, 0 bits accepts every RSA key size, and coordinate 0 keeps the signature
// as GnuTLS returns it.
constexpr LoginAlgorithm kLoginAlgorithms[] = {
    {"ES256", GNUTLS_PK_ECDSA, 256, GNUTLS_SIGN_ECDSA_SHA256, GNUTLS_DIG_SHA256, 32},
    {"ES384", GNUTLS_PK_ECDSA, 384, GNUTLS_SIGN_ECDSA_SHA384, GNUTLS_DIG_SHA384, 48},
    {"ES512", GNUTLS_PK_ECDSA, 521, GNUTLS_SIGN_ECDSA_SHA512, GNUTLS_DIG_SHA512, 66},
    {"RS256", GNUTLS_PK_RSA, 0, GNUTLS_SIGN_RSA_SHA256, GNUTLS_DIG_SHA256, 0},
};

// The shortest challenge taken, in bytes after Base64 decoding.
constexpr std::size_t kMinChallengeBytes = 32;

// An EC key must match a curve size exactly: 384 bits give ES384, while 224 bits give null. If the
// size cannot be read, bits is 0 and no EC row fits.
const LoginAlgorithm* loginAlgorithm(const CardCertificate& certificate) {
    unsigned int bits = 0;
    gnutls_x509_crt_get_pk_algorithm(certificate.crt.get(), &bits);
    for (const LoginAlgorithm& row : kLoginAlgorithms) {
        if (row.key == certificate.keyAlgorithm && (row.bits == 0 || row.bits == bits)) return &row;
    }
    return nullptr;
}

// A certificate meant for logging in: its key usage, when it has one,
// allows digital signatures, and its extended key usage, when it has one,
// allows TLS client authentication.
bool suitsLogin(const CardCertificate& certificate) {
    gnutls_x509_crt_t crt = certificate.crt.get();
    unsigned int usage = 0;
    // A negative code, as for a certificate without this extension, counts as no restriction.
    if (gnutls_x509_crt_get_key_usage(crt, &usage, nullptr) >= 0 &&
        (usage & GNUTLS_KEY_DIGITAL_SIGNATURE) == 0) {
        return false;
    }
    bool hasPurposes = false;
    for (unsigned int i = 0;; ++i) {
        char oid[128];
        size_t size = sizeof oid;
        const int code = gnutls_x509_crt_get_key_purpose_oid(crt, i, oid, &size, nullptr);
        if (code == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        if (code < 0) continue;
        hasPurposes = true;
        if (std::strcmp(oid, GNUTLS_KP_TLS_WWW_CLIENT) == 0 ||
            std::strcmp(oid, GNUTLS_KP_ANY) == 0) {
            return true;
        }
    }
    // Without any listed purpose the certificate is unrestricted and suits. One that lists only
    // e-mail protection ends here with false; one that lists client authentication second has
    // already returned true at index 1.
    return !hasPurposes;
}

// The named certificate, or else the first one on the present tokens that
// suits a login and has a key type the token format knows: first among those
// whose key object is in sight, then among those whose key may be behind the
// login (a certificate left on a token without its key is one of those).
bool loginCertificate(QuillmarkJsonMap* map, CK_FUNCTION_LIST** modules,
                      CardCertificate& certificate, CardFailure& failure) {
    const RequestText id(QuillmarkKit_getJsonCharType(map, "CertificateId"));
    // A certificate the page names is not tested with suitsLogin; cardAuthenticate still checks
    // its key type.
    if (id.present()) return findCardCertificate(modules, id.text, certificate, failure);
    std::vector<CardCertificate> certificates;
    if (!listCardCertificates(modules, certificates, failure)) return false;
    // Two passes over the same list: if the first certificate's key is hidden and the second's is
    // in sight, the second wins despite its place.
    for (const bool inSight : {true, false}) {
        for (CardCertificate& candidate : certificates) {
            if (candidate.keyInSight == inSight && suitsLogin(candidate) &&
                loginAlgorithm(candidate) != nullptr) {
                certificate = std::move(candidate);
                return true;
            }
        }
    }
    return fail(failure, CardError::CertificateNotFound,
                "no certificate on the present tokens is meant for logging in");
}

// Standard Base64 text (the token format's rule) of at least
// kMinChallengeBytes bytes.
bool checkChallenge(const RequestText& challenge, CardFailure& failure) {
    if (!challenge.present()) return fail(failure, CardError::BadRequest, "Challenge is required");
    // Rejects the URL-safe characters - and _ as well as line breaks. The characters matter
    // because the challenge is later hashed as text, not as decoded bytes.
    for (const char* c = challenge.text; *c != '\0'; ++c) {
        const bool base64 = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') ||
                            (*c >= '0' && *c <= '9') || *c == '+' || *c == '/' || *c == '=';
        if (!base64) return fail(failure, CardError::BadRequest, "Challenge is not Base64 text");
    }
    GnutlsBytes bytes;
    if (!decodeBase64("Challenge", challenge.text, bytes, failure)) return false;
    // 44 characters ending in one = decode to 32 bytes and pass; 40 characters without padding
    // give 30 and fail.
    if (bytes.datum.size < kMinChallengeBytes) {
        return fail(
            failure, CardError::BadRequest,
            "Challenge must hold at least " + std::to_string(kMinChallengeBytes) + " bytes");
    }
    return true;
}

// An ECDSA signature from DER to R || S, each left-padded to coordinate bytes.
bool rawEcdsa(const gnutls_datum_t& der, unsigned int coordinate, std::string& raw) {
    GnutlsBytes r;
    GnutlsBytes s;
    // raw is untouched if decoding fails, but may hold only R if S turns out too long; use it only
    // after true.
    if (gnutls_decode_rs_value(&der, &r.datum, &s.datum) < 0) return false;
    raw.clear();
    for (const gnutls_datum_t* part : {&r.datum, &s.datum}) {
        // DER adds a zero byte to a number whose top bit is set, so a 256-bit R may arrive as 33
        // bytes; skipping it leaves 32.
        unsigned int skip = 0;
        while (skip < part->size && part->data[skip] == 0) ++skip;
        const unsigned int length = part->size - skip;
        // Also protects the unsigned subtraction below, which would wrap for a longer number.
        if (length > coordinate) return false;
        // A 31-byte value for ES256 gets one zero byte in front, so that the receiver can split
        // the signature in the middle.
        raw.append(coordinate - length, '\0');
        raw.append(reinterpret_cast<const char*>(part->data) + skip, length);
    }
    return true;
}

}  // namespace

// Signs the approved origin together with the page's challenge, so the signature is bound to the
// site as well as to this login. No signedText is set, so the PIN request has no "What is signed"
// line.
char* cardAuthenticate(QuillmarkJsonMap* map) {
    CardFailure failure;
    CardPin pin;
    pin.forLogin = true;
    if (!approveCardUse(map, CardUse::Authenticate, pin.origin, failure))
        return errorAnswer(failure);
    const RequestText challenge(QuillmarkKit_getJsonCharType(map, "Challenge"));
    if (!checkChallenge(challenge, failure)) return errorAnswer(failure);
    const CardModulesHold hold;
    CardCertificate certificate;
    if (!loginCertificate(map, hold.modules(), certificate, failure)) return errorAnswer(failure);
    const LoginAlgorithm* algorithm = loginAlgorithm(certificate);
    // Happens only for a certificate named by CertificateId; the automatic choice skips those
    // without an algorithm.
    if (algorithm == nullptr) {
        fail(failure, CardError::UnsupportedAlgorithm,
             "the certificate's key is of no type or curve that the login token knows");
        return errorAnswer(failure);
    }

    // hash(origin) || hash(challenge text), with the algorithm's hash.
    unsigned char signedFields[2 * 64];
    const std::size_t hashSize = gnutls_hash_get_len(algorithm->digest);
    // The largest case, SHA-512, fills the buffer exactly: 2 * 64 = 128 bytes. A login algorithm
    // with a longer hash needs a larger buffer.
    assert(hashSize > 0 && 2 * hashSize <= sizeof signedFields);
    if (gnutls_hash_fast(algorithm->digest, pin.origin.data(), pin.origin.size(), signedFields) <
            0 ||
        gnutls_hash_fast(algorithm->digest, challenge.text, std::strlen(challenge.text),
                         signedFields + hashSize) < 0) {
        fail(failure, CardError::DeviceError, "hashing failed");
        return errorAnswer(failure);
    }
    // 64 bytes for the SHA-256 algorithms, 96 for ES384, 128 for ES512.
    const gnutls_datum_t data{signedFields, static_cast<unsigned int>(2 * hashSize)};

    PinEntryNotice notice;
    CardKey key;
    if (!readPin(map, pin, failure) || !openCardKey(certificate, pin, notice, key, failure)) {
        return errorAnswer(failure);
    }
    GnutlsBytes signature;
    // GnuTLS hashes these joined hashes once more as part of the signature algorithm; a verifier
    // must do the same.
    const int code =
        gnutls_privkey_sign_data2(key.key.get(), algorithm->sign, 0, &data, &signature.datum);
    notice.close();
    if (code < 0) {
        failCardSignature(key, code, failure);
        return errorAnswer(failure);
    }
    certificate.token.reset();  // closes the token session, and with it the login
    // Starts as the signature GnuTLS returned, which is final for RSA. For ECDSA, rawEcdsa
    // replaces the DER form, giving 64 bytes for ES256.
    std::string value(reinterpret_cast<const char*>(signature.datum.data), signature.datum.size);
    if (algorithm->coordinate != 0 && !rawEcdsa(signature.datum, algorithm->coordinate, value)) {
        fail(failure, CardError::DeviceError, "the token's ECDSA signature is malformed");
        return errorAnswer(failure);
    }
    GnutlsBytes der;
    if (gnutls_x509_crt_export2(certificate.crt.get(), GNUTLS_X509_FMT_DER, &der.datum) < 0) {
        fail(failure, CardError::DeviceError, "the certificate cannot be exported");
        return errorAnswer(failure);
    }
    json_t* root = json_object();
    json_object_set_new(root, "unverifiedCertificate", jsonBase64(der.datum.data, der.datum.size));
    json_object_set_new(root, "algorithm", json_string(algorithm->name));
    // Passed with its size, since R || S may contain zero bytes.
    json_object_set_new(
        root, "signature",
        jsonBase64(reinterpret_cast<const unsigned char*>(value.data()), value.size()));
    json_object_set_new(root, "format", json_string(kLoginTokenFormat));
    json_object_set_new(root, "appVersion",
                        json_string((std::string(kAppVersionUrl) + kCardAdapterVersion).c_str()));
    return jsonAnswer(root);
}

// CardTokens: token walk, certificate and key pairing, CertificateId checks
// (contracts in CardTokens.h). No state.
#include "CardTokens.h"

#include <cstdlib>
#include <cstring>

#include <gnutls/pkcs11.h>
#include <p11-kit/uri.h>

namespace {

struct UriDeleter {
    void operator()(P11KitUri* uri) const noexcept { p11_kit_uri_free(uri); }
};
using UriHandle = std::unique_ptr<P11KitUri, UriDeleter>;

struct GnutlsTextDeleter {
    void operator()(char* text) const noexcept { gnutls_free(text); }
};
using GnutlsText = std::unique_ptr<char, GnutlsTextDeleter>;

// The objects one URL names on the present tokens.
struct ObjectList {
    gnutls_pkcs11_obj_t* objects = nullptr;
    unsigned int count = 0;
    ObjectList() = default;
    ObjectList(const ObjectList&) = delete;
    ObjectList& operator=(const ObjectList&) = delete;
    ~ObjectList() {
        for (unsigned int i = 0; i < count; ++i) gnutls_pkcs11_obj_deinit(objects[i]);
        gnutls_free(objects);
    }
};

// GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE only means that nothing matched.
int importObjects(ObjectList& list, const char* url, unsigned int flags) {
    const int code = gnutls_pkcs11_obj_list_import_url4(&list.objects, &list.count, url, flags);
    return code == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE ? 0 : code;
}

std::string objectText(gnutls_pkcs11_obj_t object, gnutls_pkcs11_obj_info_t item) {
    char buffer[1024];
    size_t size = sizeof buffer;
    if (gnutls_pkcs11_obj_get_info(object, item, buffer, &size) < 0) return std::string();
    return item == GNUTLS_PKCS11_OBJ_ID ? std::string(buffer, size) : std::string(buffer);
}

std::string objectUrl(gnutls_pkcs11_obj_t object) {
    char* url = nullptr;
    if (gnutls_pkcs11_obj_export_url(object, GNUTLS_PKCS11_URL_GENERIC, &url) < 0) {
        return std::string();
    }
    const GnutlsText owned(url);
    return std::string(url);
}

std::string uriText(P11KitUri* uri) {
    char* text = nullptr;
    if (p11_kit_uri_format(uri, P11_KIT_URI_FOR_ANY, &text) != P11_KIT_URI_OK) {
        return std::string();
    }
    std::string copy(text);
    std::free(text);
    return copy;
}

// A present token that may hold a signing key: not a trust-policy module
// (the system's CA list) and initialised. flags receives its flags.
bool usableToken(const char* tokenUrl, unsigned int& flags) {
    flags = 0;
    if (gnutls_pkcs11_token_get_flags(tokenUrl, &flags) < 0) return false;
    return (flags & GNUTLS_PKCS11_TOKEN_TRUSTED) == 0 &&
           (flags & GNUTLS_PKCS11_TOKEN_INITIALIZED) != 0;
}

// A certificate of a certification authority: never a user's own.
bool isAuthorityCertificate(gnutls_pkcs11_obj_t object, gnutls_x509_crt_t crt) {
    unsigned int flags = 0;
    if (gnutls_pkcs11_obj_get_flags(object, &flags) == 0 &&
        (flags & GNUTLS_PKCS11_OBJ_FLAG_MARK_CA) != 0) {
        return true;  // CKA_CERTIFICATE_CATEGORY "authority"
    }
    unsigned int ca = 0;
    return gnutls_x509_crt_get_basic_constraints(crt, nullptr, &ca, nullptr) >= 0 && ca != 0;
}

// The private key of the certificate's CKA_ID on the certificate's token:
// its URL with the object class changed and the label left out (a key's
// label need not be its certificate's).
std::string keyUrlFor(const std::string& certificateUrl) {
    const UriHandle uri(p11_kit_uri_new());
    if (uri == nullptr ||
        p11_kit_uri_parse(certificateUrl.c_str(), P11_KIT_URI_FOR_OBJECT_ON_TOKEN, uri.get()) !=
            P11_KIT_URI_OK) {
        return std::string();
    }
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE classAttribute = {CKA_CLASS, &keyClass, sizeof keyClass};
    if (p11_kit_uri_set_attribute(uri.get(), &classAttribute) != P11_KIT_URI_OK) {
        return std::string();
    }
    p11_kit_uri_clear_attribute(uri.get(), CKA_LABEL);
    return uriText(uri.get());
}

// Adds the user certificates of one token that match wanted (rules in
// CardTokens.h). Certificates with other key types are left out: the
// schemes offered are RSA and ECDSA only.
bool collectOnToken(P11KitUri* wanted, const char* tokenUrl, unsigned int tokenFlags,
                    std::vector<CardCertificate>& certificates, CardFailure& failure) {
    const UriHandle token(p11_kit_uri_new());
    if (token == nullptr ||
        p11_kit_uri_parse(tokenUrl, P11_KIT_URI_FOR_TOKEN, token.get()) != P11_KIT_URI_OK) {
        return fail(failure, CardError::DeviceError, "a token has no readable URL");
    }
    // The wanted object attributes, on this token only.
    std::memcpy(p11_kit_uri_get_token_info(wanted), p11_kit_uri_get_token_info(token.get()),
                sizeof(CK_TOKEN_INFO));
    const std::string onToken = uriText(wanted);

    ObjectList keys;
    int code = importObjects(keys, tokenUrl, GNUTLS_PKCS11_OBJ_FLAG_PRIVKEY);
    if (code < 0) return failDevice(failure, "listing the private keys", code);
    ObjectList publicKeys;
    code = importObjects(publicKeys, tokenUrl, GNUTLS_PKCS11_OBJ_FLAG_PUBKEY);
    if (code < 0) return failDevice(failure, "listing the public keys", code);
    ObjectList crts;
    code = importObjects(crts, onToken.c_str(), GNUTLS_PKCS11_OBJ_FLAG_CRT);
    if (code < 0) return failDevice(failure, "listing the certificates", code);
    const bool loginHides = (tokenFlags & GNUTLS_PKCS11_TOKEN_LOGIN_REQUIRED) != 0;

    char label[256] = "";
    size_t labelSize = sizeof label;
    gnutls_pkcs11_token_get_info(tokenUrl, GNUTLS_PKCS11_TOKEN_LABEL, label, &labelSize);

    for (unsigned int c = 0; c < crts.count; ++c) {
        const std::string crtId = objectText(crts.objects[c], GNUTLS_PKCS11_OBJ_ID);
        if (crtId.empty()) continue;
        gnutls_pkcs11_obj_t key = nullptr;
        for (unsigned int k = 0; k < keys.count && key == nullptr; ++k) {
            if (objectText(keys.objects[k], GNUTLS_PKCS11_OBJ_ID) == crtId) key = keys.objects[k];
        }
        bool publicKeySeen = false;
        for (unsigned int k = 0; k < publicKeys.count && !publicKeySeen; ++k) {
            publicKeySeen = objectText(publicKeys.objects[k], GNUTLS_PKCS11_OBJ_ID) == crtId;
        }
        if (key == nullptr && !publicKeySeen && !loginHides) continue;

        gnutls_x509_crt_t raw = nullptr;
        if (gnutls_x509_crt_init(&raw) < 0) {
            return fail(failure, CardError::DeviceError, "out of memory");
        }
        CrtHandle crt(raw);
        if (gnutls_x509_crt_import_pkcs11(raw, crts.objects[c]) < 0) continue;
        if (isAuthorityCertificate(crts.objects[c], raw)) continue;
        const int pk = gnutls_x509_crt_get_pk_algorithm(raw, nullptr);
        CardCertificate entry;
        if (pk == GNUTLS_PK_RSA || pk == GNUTLS_PK_RSA_PSS) {
            entry.keyAlgorithm = GNUTLS_PK_RSA;
        } else if (pk == GNUTLS_PK_ECDSA) {
            entry.keyAlgorithm = GNUTLS_PK_ECDSA;
        } else {
            continue;
        }
        entry.id = objectUrl(crts.objects[c]);
        entry.label = objectText(crts.objects[c], GNUTLS_PKCS11_OBJ_LABEL);
        entry.tokenUrl = tokenUrl;
        entry.tokenLabel = label;
        entry.keyInSight = key != nullptr || publicKeySeen;
        if (key != nullptr) {
            unsigned int keyFlags = 0;
            gnutls_pkcs11_obj_get_flags(key, &keyFlags);
            entry.keyUrl = objectUrl(key);
            entry.keySeen = true;
            entry.keyAlwaysAuthenticate = (keyFlags & GNUTLS_PKCS11_OBJ_FLAG_MARK_ALWAYS_AUTH) != 0;
        } else {
            entry.keyUrl = keyUrlFor(entry.id);
        }
        entry.crt = std::move(crt);
        if (entry.id.empty() || entry.keyUrl.empty()) {
            return fail(failure, CardError::DeviceError, "an object has no readable URL");
        }
        certificates.push_back(std::move(entry));
    }
    return true;
}

// Walks the present tokens whose token attributes match wanted; tokens is
// the number of usable tokens that matched.
bool collect(P11KitUri* wanted, std::vector<CardCertificate>& certificates, unsigned int& tokens,
             CardFailure& failure) {
    // The token attributes the page asked for; collectOnToken overwrites them.
    CK_TOKEN_INFO asked;
    std::memcpy(&asked, p11_kit_uri_get_token_info(wanted), sizeof asked);
    const UriHandle askedUri(p11_kit_uri_new());
    if (askedUri == nullptr) return fail(failure, CardError::DeviceError, "out of memory");
    std::memcpy(p11_kit_uri_get_token_info(askedUri.get()), &asked, sizeof asked);

    tokens = 0;
    for (unsigned int seq = 0;; ++seq) {
        char* url = nullptr;
        const int code = gnutls_pkcs11_token_get_url(seq, GNUTLS_PKCS11_URL_GENERIC, &url);
        if (code == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        if (code < 0) return failDevice(failure, "listing the tokens", code);
        const GnutlsText tokenUrl(url);
        unsigned int tokenFlags = 0;
        if (!usableToken(url, tokenFlags)) continue;
        const UriHandle token(p11_kit_uri_new());
        if (token == nullptr ||
            p11_kit_uri_parse(url, P11_KIT_URI_FOR_TOKEN, token.get()) != P11_KIT_URI_OK) {
            continue;
        }
        if (!p11_kit_uri_match_token_info(askedUri.get(),
                                          p11_kit_uri_get_token_info(token.get()))) {
            continue;
        }
        ++tokens;
        if (!collectOnToken(wanted, url, tokenFlags, certificates, failure)) return false;
    }
    return true;
}

}  // namespace

bool listCardCertificates(std::vector<CardCertificate>& certificates, CardFailure& failure) {
    const UriHandle all(p11_kit_uri_new());
    if (all == nullptr) return fail(failure, CardError::DeviceError, "out of memory");
    unsigned int tokens = 0;
    if (!collect(all.get(), certificates, tokens, failure)) return false;
    if (tokens == 0) return fail(failure, CardError::TokenNotPresent, "no token is present");
    return true;
}

// A page-supplied URL must not choose where the PIN comes from (pin-value,
// pin-source) or which module is loaded (module-name, module-path): GnuTLS
// would honour them, reading a PIN from a file the page names or taking one
// that the console shows unmasked.
bool findCardCertificate(const char* id, CardCertificate& certificate, CardFailure& failure) {
    const UriHandle wanted(p11_kit_uri_new());
    if (wanted == nullptr) return fail(failure, CardError::DeviceError, "out of memory");
    if (std::strncmp(id, "pkcs11:", 7) != 0 ||
        p11_kit_uri_parse(id, P11_KIT_URI_FOR_OBJECT_ON_TOKEN, wanted.get()) != P11_KIT_URI_OK) {
        return fail(failure, CardError::BadRequest, "CertificateId is not a PKCS#11 URL");
    }
    if (p11_kit_uri_get_pin_value(wanted.get()) != nullptr ||
        p11_kit_uri_get_pin_source(wanted.get()) != nullptr ||
        p11_kit_uri_get_module_name(wanted.get()) != nullptr ||
        p11_kit_uri_get_module_path(wanted.get()) != nullptr) {
        return fail(failure, CardError::BadRequest,
                    "CertificateId must not carry PIN or module attributes");
    }
    std::vector<CardCertificate> found;
    unsigned int tokens = 0;
    if (!collect(wanted.get(), found, tokens, failure)) return false;
    if (tokens == 0) {
        return fail(failure, CardError::TokenNotPresent, "the certificate's token is not present");
    }
    if (found.empty()) {
        return fail(failure, CardError::CertificateNotFound,
                    "no certificate with a key on its token matches CertificateId");
    }
    if (found.size() > 1) {
        return fail(failure, CardError::BadRequest, "CertificateId names several certificates");
    }
    certificate = std::move(found.front());
    return true;
}

unsigned int cardTokenFlags(const std::string& tokenUrl) {
    unsigned int flags = 0;
    if (gnutls_pkcs11_token_get_flags(tokenUrl.c_str(), &flags) < 0) return 0;
    return flags;
}

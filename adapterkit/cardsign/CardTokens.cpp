// CardTokens: token walk, certificate and key pairing, CertificateId checks
// (contracts in CardTokens.h). No state.
#include "CardTokens.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <p11-kit/uri.h>

namespace {

struct UriDeleter {
    void operator()(P11KitUri* uri) const noexcept { p11_kit_uri_free(uri); }
};
using UriHandle = std::unique_ptr<P11KitUri, UriDeleter>;

// A blank-padded PKCS#11 text field without its padding.
std::string paddedText(const unsigned char* text, std::size_t size) {
    while (size > 0 && (text[size - 1] == ' ' || text[size - 1] == '\0')) --size;
    return std::string(reinterpret_cast<const char*>(text), size);
}

// The objects on the token that match the template, found with one search.
CK_RV findObjects(const TokenSession& token, CK_ATTRIBUTE* match, CK_ULONG count,
                  std::vector<CK_OBJECT_HANDLE>& found) {
    CK_FUNCTION_LIST* module = token.module;
    CK_RV rv = module->C_FindObjectsInit(token.handle, match, count);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG got = 0;
    do {
        rv = module->C_FindObjects(token.handle, batch, sizeof batch / sizeof batch[0], &got);
        if (rv != CKR_OK) break;
        found.insert(found.end(), batch, batch + got);
    } while (got > 0);
    const CK_RV ended = module->C_FindObjectsFinal(token.handle);
    return rv != CKR_OK ? rv : ended;
}

// Reads the listed attributes of one object, most often in one exchange:
// into buffers that fit usual values (a certificate of up to 8 kB), or, when
// one is too small, after asking their sizes. An attribute the object does
// not have (or does not show) comes back empty.
struct ObjectAttributes {
    static constexpr std::size_t kUsualSize = 8192;
    CK_ATTRIBUTE items[4];
    std::string values[4];
    CK_ULONG count = 0;

    ObjectAttributes(std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
        assert(types.size() <= sizeof items / sizeof items[0]);
        for (CK_ATTRIBUTE_TYPE type : types) {
            values[count].assign(kUsualSize, '\0');
            items[count] = {type, &values[count][0], kUsualSize};
            ++count;
        }
    }
    bool read(const TokenSession& token, CK_OBJECT_HANDLE object) {
        CK_RV rv = token.module->C_GetAttributeValue(token.handle, object, items, count);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            for (CK_ULONG i = 0; i < count; ++i) items[i].pValue = nullptr;
            rv = token.module->C_GetAttributeValue(token.handle, object, items, count);
            if (!usable(rv)) return false;
            for (CK_ULONG i = 0; i < count; ++i) {
                if (items[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) items[i].ulValueLen = 0;
                values[i].assign(items[i].ulValueLen + 1, '\0');
                items[i].pValue = &values[i][0];
            }
            rv = token.module->C_GetAttributeValue(token.handle, object, items, count);
        }
        if (!usable(rv)) return false;
        for (CK_ULONG i = 0; i < count; ++i) {
            if (items[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) items[i].ulValueLen = 0;
            values[i].resize(items[i].ulValueLen);
            items[i].pValue = values[i].empty() ? nullptr : &values[i][0];
        }
        return true;
    }
    static bool usable(CK_RV rv) {
        return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // A CK_BBOOL or CK_ULONG attribute read as a number (0 when absent).
    CK_ULONG number(CK_ULONG i) const {
        if (values[i].size() == sizeof(CK_ULONG)) {
            CK_ULONG value = 0;
            std::memcpy(&value, values[i].data(), sizeof value);
            return value;
        }
        return values[i].size() == sizeof(CK_BBOOL) ? static_cast<CK_BBOOL>(values[i][0]) : 0;
    }
};

// The ids of the key objects of one class on the token; for private keys,
// also whether each asks for the PIN at every use.
struct KeyIds {
    std::vector<std::string> ids;
    std::vector<bool> alwaysAuthenticate;
};

CK_RV keyIds(const TokenSession& token, CK_OBJECT_CLASS keyClass, const CK_ATTRIBUTE* id,
             KeyIds& keys) {
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, nullptr, 0}};
    if (id != nullptr) match[1] = *id;
    std::vector<CK_OBJECT_HANDLE> found;
    const CK_RV rv = findObjects(token, match, id != nullptr ? 2 : 1, found);
    if (rv != CKR_OK) return rv;
    for (CK_OBJECT_HANDLE object : found) {
        ObjectAttributes attributes{CKA_ID, CKA_ALWAYS_AUTHENTICATE};
        if (!attributes.read(token, object) || attributes.values[0].empty()) continue;
        keys.ids.push_back(attributes.values[0]);
        keys.alwaysAuthenticate.push_back(attributes.number(1) != 0);
    }
    return CKR_OK;
}

// CKA_CERTIFICATE_CATEGORY's value for an authority's certificate.
constexpr CK_ULONG kCategoryAuthority = 2;

// A certificate of a certification authority: never a user's own.
bool isAuthorityCertificate(CK_ULONG category, gnutls_x509_crt_t crt) {
    if (category == kCategoryAuthority) return true;
    unsigned int ca = 0;
    return gnutls_x509_crt_get_basic_constraints(crt, nullptr, &ca, nullptr) >= 0 && ca != 0;
}

// The certificate's PKCS#11 URL: its token, class, id and label.
std::string certificateUrl(const CK_TOKEN_INFO& tokenInfo, CK_ATTRIBUTE* attributes,
                           CK_ULONG count) {
    const UriHandle uri(p11_kit_uri_new());
    if (uri == nullptr) return std::string();
    std::memcpy(p11_kit_uri_get_token_info(uri.get()), &tokenInfo, sizeof tokenInfo);
    for (CK_ULONG i = 0; i < count; ++i) {
        if (p11_kit_uri_set_attribute(uri.get(), &attributes[i]) != P11_KIT_URI_OK) {
            return std::string();
        }
    }
    char* text = nullptr;
    if (p11_kit_uri_format(uri.get(), P11_KIT_URI_FOR_OBJECT_ON_TOKEN, &text) != P11_KIT_URI_OK) {
        return std::string();
    }
    std::string copy(text);
    std::free(text);
    return copy;
}

bool failToken(CK_RV rv, const char* step, CardFailure& failure) {
    if (tokenGone(rv)) {
        return fail(failure, CardError::TokenNotPresent, "the token was removed during the call");
    }
    return fail(failure, CardError::DeviceError,
                std::string(step) + " failed (PKCS#11 error " + std::to_string(rv) + ")");
}

// Adds the user certificates of one token that match wanted (rules in
// CardTokens.h). Certificates with other key types are left out: the
// schemes offered are RSA and ECDSA only.
bool collectOnToken(P11KitUri* wanted, const std::shared_ptr<TokenSession>& token,
                    const CK_TOKEN_INFO& tokenInfo, std::vector<CardCertificate>& certificates,
                    CardFailure& failure) {
    const bool loginHides = (tokenInfo.flags & CKF_LOGIN_REQUIRED) != 0;
    // Every search is narrowed to the id the URL names, if it names one.
    const CK_ATTRIBUTE* wantedId = p11_kit_uri_get_attribute(wanted, CKA_ID);
    KeyIds privateKeys;
    KeyIds publicKeys;
    // A certificate named by its id on a token that hides its keys is
    // offered whether or not a key is in sight: the key is looked up after
    // the login, so the searches are spared.
    if (wantedId == nullptr || !loginHides) {
        CK_RV rv = keyIds(*token, CKO_PRIVATE_KEY, wantedId, privateKeys);
        if (rv != CKR_OK) return failToken(rv, "listing the private keys", failure);
        rv = keyIds(*token, CKO_PUBLIC_KEY, wantedId, publicKeys);
        if (rv != CKR_OK) return failToken(rv, "listing the public keys", failure);
    }

    CK_OBJECT_CLASS crtClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE crtType = CKC_X_509;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &crtClass, sizeof crtClass},
                            {CKA_CERTIFICATE_TYPE, &crtType, sizeof crtType},
                            {CKA_ID, nullptr, 0}};
    if (wantedId != nullptr) match[2] = *wantedId;
    std::vector<CK_OBJECT_HANDLE> crts;
    const CK_RV rv = findObjects(*token, match, wantedId != nullptr ? 3 : 2, crts);
    if (rv != CKR_OK) return failToken(rv, "listing the certificates", failure);

    for (CK_OBJECT_HANDLE object : crts) {
        ObjectAttributes attributes{CKA_ID, CKA_LABEL, CKA_VALUE, CKA_CERTIFICATE_CATEGORY};
        if (!attributes.read(*token, object)) continue;
        const std::string& crtId = attributes.values[0];
        if (crtId.empty()) continue;
        // What a URL may name of the object: its class, id and label.
        CK_ATTRIBUTE named[] = {match[0], attributes.items[0], attributes.items[1]};
        if (!p11_kit_uri_match_attributes(wanted, named, 3)) continue;
        std::size_t key = 0;
        while (key < privateKeys.ids.size() && privateKeys.ids[key] != crtId) ++key;
        const bool keySeen = key < privateKeys.ids.size();
        bool publicKeySeen = false;
        for (const std::string& id : publicKeys.ids) publicKeySeen = publicKeySeen || id == crtId;
        if (!keySeen && !publicKeySeen && !loginHides) continue;

        gnutls_x509_crt_t raw = nullptr;
        if (gnutls_x509_crt_init(&raw) < 0) {
            return fail(failure, CardError::DeviceError, "out of memory");
        }
        CrtHandle crt(raw);
        const std::string& der = attributes.values[2];
        const gnutls_datum_t value{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                                   static_cast<unsigned int>(der.size())};
        if (gnutls_x509_crt_import(raw, &value, GNUTLS_X509_FMT_DER) < 0) continue;
        if (isAuthorityCertificate(attributes.number(3), raw)) continue;
        const int pk = gnutls_x509_crt_get_pk_algorithm(raw, nullptr);
        CardCertificate entry;
        if (pk == GNUTLS_PK_RSA || pk == GNUTLS_PK_RSA_PSS) {
            entry.keyAlgorithm = GNUTLS_PK_RSA;
        } else if (pk == GNUTLS_PK_ECDSA) {
            entry.keyAlgorithm = GNUTLS_PK_ECDSA;
        } else {
            continue;
        }
        entry.id = certificateUrl(tokenInfo, named, attributes.values[1].empty() ? 2 : 3);
        if (entry.id.empty()) {
            return fail(failure, CardError::DeviceError, "a certificate has no PKCS#11 URL");
        }
        entry.label = attributes.values[1];
        entry.keyId = crtId;
        entry.token = token;
        entry.keyInSight = keySeen || publicKeySeen;
        entry.keySeen = keySeen;
        entry.keyAlwaysAuthenticate = keySeen && privateKeys.alwaysAuthenticate[key];
        entry.crt = std::move(crt);
        certificates.push_back(std::move(entry));
    }
    return true;
}

// The present tokens' slots of one module; none when the module cannot say.
std::vector<CK_SLOT_ID> presentSlots(CK_FUNCTION_LIST* module) {
    std::vector<CK_SLOT_ID> slots;
    for (int round = 0; round < 3; ++round) {  // a reader may appear between the two calls
        CK_ULONG count = 0;
        if (module->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) break;
        slots.resize(count);
        const CK_RV rv = module->C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (rv == CKR_OK) {
            slots.resize(count);
            return slots;
        }
        if (rv != CKR_BUFFER_TOO_SMALL) break;
    }
    slots.clear();
    return slots;
}

// Walks the present, initialised tokens whose token attributes match wanted;
// tokens is the number of them.
bool collect(CK_FUNCTION_LIST** modules, P11KitUri* wanted,
             std::vector<CardCertificate>& certificates, unsigned int& tokens,
             CardFailure& failure) {
    tokens = 0;
    for (std::size_t m = 0; modules[m] != nullptr; ++m) {
        CK_FUNCTION_LIST* module = modules[m];
        for (CK_SLOT_ID slot : presentSlots(module)) {
            CK_TOKEN_INFO info;
            if (module->C_GetTokenInfo(slot, &info) != CKR_OK) continue;  // just taken out
            if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
            if (!p11_kit_uri_match_token_info(wanted, &info)) continue;
            auto token = std::make_shared<TokenSession>();
            token->module = module;
            token->slot = slot;
            token->label = paddedText(info.label, sizeof info.label);
            token->flags = info.flags;
            const CK_RV rv =
                module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &token->handle);
            if (rv != CKR_OK) {
                token->module = nullptr;  // nothing to close
                if (tokenGone(rv)) continue;
                return failToken(rv, "opening a token session", failure);
            }
            ++tokens;
            if (!collectOnToken(wanted, token, info, certificates, failure)) return false;
        }
    }
    return true;
}

}  // namespace

TokenSession::~TokenSession() {
    if (module != nullptr) module->C_CloseSession(handle);
}

bool tokenGone(CK_RV rv) {
    return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED ||
           rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_SESSION_HANDLE_INVALID ||
           rv == CKR_SESSION_CLOSED || rv == CKR_SLOT_ID_INVALID;
}

bool listCardCertificates(CK_FUNCTION_LIST** modules, std::vector<CardCertificate>& certificates,
                          CardFailure& failure) {
    const UriHandle all(p11_kit_uri_new());
    if (all == nullptr) return fail(failure, CardError::DeviceError, "out of memory");
    unsigned int tokens = 0;
    if (!collect(modules, all.get(), certificates, tokens, failure)) return false;
    if (tokens == 0) return fail(failure, CardError::TokenNotPresent, "no token is present");
    return true;
}

// A page-supplied URL must not choose where the PIN comes from (pin-value,
// pin-source) or which module is loaded (module-name, module-path): PKCS#11
// URL users honour them, reading a PIN from a file the page names or
// loading a library the page names.
bool findCardCertificate(CK_FUNCTION_LIST** modules, const char* id, CardCertificate& certificate,
                         CardFailure& failure) {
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
    if (!collect(modules, wanted.get(), found, tokens, failure)) return false;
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

CK_FLAGS cardTokenFlags(const TokenSession& token) {
    CK_TOKEN_INFO info;
    if (token.module->C_GetTokenInfo(token.slot, &info) != CKR_OK) return 0;
    return info.flags;
}

// LocalCa: CA and listener certificate with GnuTLS. See LocalCa.h.
#include "tools/setup/LocalCa.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "util/Tool.h"

namespace {

// Builds a short-lived certificate authority and one server certificate signed by it, and returns
// both as PEM text together with the server's private key. makePair drives the work in a fixed
// order: CA key, self-signed CA, server key, server certificate, release of the CA key, then the
// exports. Each step returns false and leaves a reason in error, and the && and || chains stop at
// the first failure. GnuTLS handles sit in owning pointers, so an early return releases whatever
// was made so far.
constexpr const char* kOrganisation = "VALTHERONQuillmark";
constexpr std::size_t kSerialBytes = 16;
constexpr int kSecondsPerDay = 86400;

// Sets *error from a GnuTLS status; true when there was none.
bool ok(int status, const char* what, std::string* error) {
    // GnuTLS reports failures as negative codes, so zero and positive results both pass and leave
    // *error untouched.
    if (status >= 0) return true;
    *error = std::string(what) + ": " + gnutls_strerror(status);
    return false;
}

// Owns a buffer that GnuTLS allocates. It starts out null, so the destructor is harmless when the
// filling call failed, and copying is disabled because two owners would free the same data twice.
struct Datum {
    gnutls_datum_t datum = {nullptr, 0};
    Datum() = default;
    Datum(const Datum&) = delete;
    Datum& operator=(const Datum&) = delete;
    ~Datum() { gnutls_free(datum.data); }
};

// The handle goes to *out before anything is filled in, so a later failure in the caller still
// releases it.
bool newCertificate(Certificate* out, std::string* error) {
    gnutls_x509_crt_t certificate = nullptr;
    if (!ok(gnutls_x509_crt_init(&certificate), "certificate", error)) return false;
    out->reset(certificate);
    return true;
}

// A random positive serial number of 16 bytes.
bool setSerial(gnutls_x509_crt_t certificate, std::string* error) {
    unsigned char serial[kSerialBytes];
    if (!ok(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial number", error))
        return false;
    // Clearing the top bit keeps the DER integer positive, and setting the next one keeps the
    // first byte from being zero, so the length stays at 16 bytes. For example 0x00 becomes 0x40
    // and 0xFF becomes 0x7F.
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x40);
    return ok(gnutls_x509_crt_set_serial(certificate, serial, sizeof serial), "serial number",
              error);
}

bool setName(gnutls_x509_crt_t certificate, const char* oid, const std::string& value,
             std::string* error) {
    // Raw values, not a DN string: a user or host name is never parsed as DN syntax.
    return ok(gnutls_x509_crt_set_dn_by_oid(certificate, oid, 0, value.data(),
                                            static_cast<unsigned>(value.size())),
              "certificate name", error);
}

// Fills in what the CA and the server certificate share. Version 3 is required because everything
// that limits these certificates is an extension. It does not sign; callers add their own fields
// first.
bool setCommon(gnutls_x509_crt_t certificate, gnutls_x509_privkey_t key, std::time_t notBefore,
               std::time_t notAfter, std::string* error) {
    if (!ok(gnutls_x509_crt_set_version(certificate, 3), "version", error) ||
        !ok(gnutls_x509_crt_set_key(certificate, key), "public key", error) ||
        !setSerial(certificate, error) ||
        !ok(gnutls_x509_crt_set_activation_time(certificate, notBefore), "validity", error) ||
        !ok(gnutls_x509_crt_set_expiration_time(certificate, notAfter), "validity", error)) {
        return false;
    }
    // The key id is computed from the public key, so this must follow set_key above. The call
    // replaces idSize, the buffer's capacity, with the length actually written.
    unsigned char id[64];
    std::size_t idSize = sizeof id;
    return ok(gnutls_x509_crt_get_key_id(certificate, GNUTLS_KEYID_USE_SHA1, id, &idSize), "key id",
              error) &&
           ok(gnutls_x509_crt_set_subject_key_id(certificate, id, idSize), "key id", error);
}

bool addConstraint(gnutls_x509_name_constraints_t constraints, const char* cidr,
                   std::string* error) {
    Datum range;
    return ok(gnutls_x509_cidr_to_rfc5280(cidr, &range.datum), "name constraint", error) &&
           ok(gnutls_x509_name_constraints_add_permitted(constraints, GNUTLS_SAN_IPADDRESS,
                                                         &range.datum),
              "name constraint", error);
}

bool setNameConstraints(gnutls_x509_crt_t certificate, std::string* error) {
    gnutls_x509_name_constraints_t constraints = nullptr;
    if (!ok(gnutls_x509_name_constraints_init(&constraints), "name constraints", error))
        return false;
    const char localhost[] = "localhost";
    // The length leaves out the terminating NUL, giving 9 bytes for "localhost"; a counted NUL
    // would become part of the name.
    gnutls_datum_t dns = {reinterpret_cast<unsigned char*>(const_cast<char*>(localhost)),
                          sizeof localhost - 1};
    bool done =
        ok(gnutls_x509_name_constraints_add_permitted(constraints, GNUTLS_SAN_DNSNAME, &dns),
           "name constraint", error) &&
        addConstraint(constraints, "127.0.0.1/32", error) &&
        addConstraint(constraints, "::1/128", error) &&
        ok(gnutls_x509_crt_set_name_constraints(certificate, constraints, 1), "name constraints",
           error);
    // The results are gathered in done instead of returning early, so this release runs whether or
    // not a step failed.
    gnutls_x509_name_constraints_deinit(constraints);
    return done;
}

bool addIpName(gnutls_x509_crt_t certificate, const std::string& text, std::string* error) {
    unsigned char address[16];
    unsigned size = 0;
    if (inet_pton(AF_INET, text.c_str(), address) == 1) {
        size = 4;
    } else if (inet_pton(AF_INET6, text.c_str(), address) == 1) {
        size = 16;
    } else {
        *error = "not an IP address: " + text;
        return false;
    }
    return ok(gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, address, size,
                                                   GNUTLS_FSAN_APPEND),
              "subject alternative name", error);
}

// Makes the pair for both public entry points, which differ only in keepCaKey: null destroys the
// CA key here, otherwise it moves to the caller. A failed export can leave *out partly filled, so
// its contents count only when this returns true.
bool makePair(const std::string& owner, std::time_t now, ListenerPair* out, PrivateKey* keepCaKey,
              std::string* error) {
    const std::time_t notBefore = now - kBackdateSeconds;
    // 397 days are 34,300,800 seconds after now. Both certificates get the same dates, so neither
    // outlives the other.
    const std::time_t notAfter =
        now + static_cast<std::time_t>(kListenerLifetimeDays) * kSecondsPerDay;
    // A fresh name per CA: NSS keeps one nickname per subject, so a renewed
    // CA must not share the old one's subject.
    unsigned char tag[4];
    if (!ok(gnutls_rnd(GNUTLS_RND_NONCE, tag, sizeof tag), "CA name", error)) return false;
    const std::string caName = kLocalCaNamePrefix + HexEncode(tag, sizeof tag);

    PrivateKey caKey;
    Certificate ca;
    PrivateKey serverKey;
    Certificate server;
    if (!newPrivateKey(&caKey, error) ||
        !makeCaCertificate(caKey.get(), caName, owner, notBefore, notAfter, &ca, error) ||
        !newPrivateKey(&serverKey, error) ||
        !issueServerCertificate(ca.get(), caKey.get(), serverKey.get(), listenerNames(), notBefore,
                                notAfter, &server, error)) {
        return false;
    }
    // The CA has signed its one certificate: its key goes now, before
    // anything is exported or written.
    if (keepCaKey != nullptr) {
        *keepCaKey = std::move(caKey);
    } else {
        caKey.reset();
    }
    // Holds on both branches, since moving from a unique_ptr leaves it null just as reset does.
    assert(!caKey);
    out->caName = caName;
    return exportCertificate(ca.get(), &out->caPem, error) &&
           exportCertificate(server.get(), &out->certificatePem, error) &&
           exportPrivateKey(serverKey.get(), &out->keyPem, error);
}

}  // namespace

// Each name here must lie within the CA's name constraints, or clients that enforce them reject
// the server certificate.
ServerNames listenerNames() { return {{"localhost"}, {"127.0.0.1", "::1"}}; }

// This list is only for display. The enforced constraints are written out separately in
// setNameConstraints, so the two must be changed together.
std::vector<std::string> permittedNames() { return {"localhost", "127.0.0.1/32", "::1/128"}; }

bool newPrivateKey(PrivateKey* key, std::string* error) {
    gnutls_x509_privkey_t created = nullptr;
    if (!ok(gnutls_x509_privkey_init(&created), "private key", error)) return false;
    // Ownership passes before the key is generated, so a failed generation still gets released. In
    // that case *key is non-null but holds no usable key, and only the return value tells.
    key->reset(created);
    return ok(gnutls_x509_privkey_generate(created, GNUTLS_PK_ECDSA,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              "private key", error);
}

// Passes the CA as both subject and issuer, which makes it self-signed. Signing comes last because
// the signature covers all fields set before it. The path length of 0 lets this CA sign end
// certificates but no further CA beneath it.
bool makeCaCertificate(gnutls_x509_privkey_t caKey, const std::string& commonName,
                       const std::string& owner, std::time_t notBefore, std::time_t notAfter,
                       Certificate* out, std::string* error) {
    if (!newCertificate(out, error)) return false;
    gnutls_x509_crt_t ca = out->get();
    // Basic constraints and key usage are written critical by GnuTLS.
    return setCommon(ca, caKey, notBefore, notAfter, error) &&
           setName(ca, GNUTLS_OID_X520_ORGANIZATION_NAME, kOrganisation, error) &&
           setName(ca, GNUTLS_OID_X520_ORGANIZATIONAL_UNIT_NAME, owner, error) &&
           setName(ca, GNUTLS_OID_X520_COMMON_NAME, commonName, error) &&
           ok(gnutls_x509_crt_set_basic_constraints(ca, 1, 0), "basic constraints", error) &&
           ok(gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
              "key usage", error) &&
           setNameConstraints(ca, error) &&
           ok(gnutls_x509_crt_sign2(ca, ca, caKey, GNUTLS_DIG_SHA256, 0), "signature", error);
}

bool issueServerCertificate(gnutls_x509_crt_t ca, gnutls_x509_privkey_t caKey,
                            gnutls_x509_privkey_t serverKey, const ServerNames& names,
                            std::time_t notBefore, std::time_t notAfter, Certificate* out,
                            std::string* error) {
    if (!newCertificate(out, error)) return false;
    gnutls_x509_crt_t server = out->get();
    // The first DNS name becomes the common name, "localhost" for the listeners, with the first IP
    // address as fallback. If both lists are empty, at(0) throws std::out_of_range instead of
    // returning false.
    const std::string commonName =
        names.dnsNames.empty() ? names.ipAddresses.at(0) : names.dnsNames[0];
    if (!setCommon(server, serverKey, notBefore, notAfter, error) ||
        !setName(server, GNUTLS_OID_X520_ORGANIZATION_NAME, kOrganisation, error) ||
        !setName(server, GNUTLS_OID_X520_COMMON_NAME, commonName, error) ||
        !ok(gnutls_x509_crt_set_basic_constraints(server, 0, -1), "basic constraints", error) ||
        !ok(gnutls_x509_crt_set_key_usage(server, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage",
            error) ||
        !ok(gnutls_x509_crt_set_key_purpose_oid(server, GNUTLS_KP_TLS_WWW_SERVER, 0), "key purpose",
            error)) {
        return false;
    }
    for (const std::string& dns : names.dnsNames) {
        if (!ok(gnutls_x509_crt_set_subject_alt_name(server, GNUTLS_SAN_DNSNAME, dns.data(),
                                                     static_cast<unsigned>(dns.size()),
                                                     GNUTLS_FSAN_APPEND),
                "subject alternative name", error)) {
            return false;
        }
    }
    for (const std::string& ip : names.ipAddresses) {
        if (!addIpName(server, ip, error)) return false;
    }
    unsigned char id[64];
    std::size_t idSize = sizeof id;
    // Copies the CA's subject key id into the server certificate so that verifiers can match it to
    // its issuer. This needs a CA that carries such an id, as setCommon gives it.
    return ok(gnutls_x509_crt_get_subject_key_id(ca, id, &idSize, nullptr), "CA key id", error) &&
           ok(gnutls_x509_crt_set_authority_key_id(server, id, idSize), "authority key id",
              error) &&
           ok(gnutls_x509_crt_sign2(server, ca, caKey, GNUTLS_DIG_SHA256, 0), "signature", error);
}

bool exportCertificate(gnutls_x509_crt_t certificate, std::string* pem, std::string* error) {
    Datum out;
    if (!ok(gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_PEM, &out.datum), "export",
            error)) {
        return false;
    }
    pem->assign(reinterpret_cast<const char*>(out.datum.data), out.datum.size);
    return true;
}

bool exportPrivateKey(gnutls_x509_privkey_t key, SecretText* pem, std::string* error) {
    // A bare datum instead of Datum, because this buffer holds the unencrypted key and has to be
    // wiped before it is freed.
    gnutls_datum_t out = {nullptr, 0};
    if (!ok(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                              &out),
            "key export", error)) {
        return false;
    }
    char* text = static_cast<char*>(std::malloc(out.size + 1));
    if (text != nullptr) {
        std::memcpy(text, out.data, out.size);
        // SecretText carries no length, so the terminator is what marks the end of the key text.
        text[out.size] = '\0';
    }
    // Runs before the check for a failed malloc, so GnuTLS's copy of the key is overwritten on
    // that path too.
    secureWipe(out.data, out.size);
    gnutls_free(out.data);
    if (text == nullptr) {
        *error = "key export: out of memory";
        return false;
    }
    *pem = SecretText(text, wipeAndFree);
    return true;
}

bool makeListenerPair(const std::string& owner, std::time_t now, ListenerPair* out,
                      std::string* error) {
    return makePair(owner, now, out, nullptr, error);
}

// On success *caKey can sign further certificates under this CA. It is also filled when only a
// later export fails.
bool makeListenerPairKeepingCaKey(const std::string& owner, std::time_t now, ListenerPair* out,
                                  PrivateKey* caKey, std::string* error) {
    return makePair(owner, now, out, caKey, error);
}

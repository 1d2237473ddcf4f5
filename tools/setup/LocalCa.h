// LocalCa: the user's local certificate authority and the listeners'
// certificate, made with GnuTLS's X.509 API.
//
// The CA (ECDSA P-256) carries critical name constraints that permit only
// localhost, 127.0.0.1/32 and ::1/128, signs exactly one certificate (the
// listeners' data.dat: CA:FALSE, TLS server, names localhost, 127.0.0.1 and
// ::1), and its private key is then released with gnutls_x509_privkey_deinit,
// which overwrites it. The CA key is never exported, so no buffer of ours and
// no file ever holds it: nobody, the user included, can issue another
// certificate under this CA, and a browser that trusts it trusts nothing but
// the local listeners.
//
// Keeps no state; single-threaded callers.
#pragma once

#include <gnutls/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// Lifetime of a listener certificate and of its CA: under the 398 days that
// browsers allow a server certificate, so no browser refuses it for its
// length; `quillmark-setup renew` makes the next pair.
constexpr int kListenerLifetimeDays = 397;
// A pair with fewer days left is replaced by install and flagged by doctor.
constexpr int kRenewBeforeDays = 30;
// notBefore lies this far back, so that a clock set back a little after the
// install does not make the pair "not yet valid".
constexpr int kBackdateSeconds = 3600;

struct PrivateKeyRelease {
    // gnutls_x509_privkey_deinit overwrites the key material before freeing it.
    void operator()(std::remove_pointer_t<gnutls_x509_privkey_t>* key) const {
        gnutls_x509_privkey_deinit(key);
    }
};
struct CertificateRelease {
    void operator()(std::remove_pointer_t<gnutls_x509_crt_t>* certificate) const {
        gnutls_x509_crt_deinit(certificate);
    }
};
using PrivateKey = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivateKeyRelease>;
using Certificate = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateRelease>;

// A heap text that is overwritten before it is freed (a private key in PEM).
using SecretText = std::unique_ptr<char, void (*)(char*)>;

// Every local CA's common name (and NSS nickname) starts with this.
constexpr const char* kLocalCaNamePrefix = "VALTHERONQuillmark local CA ";

// The names a server certificate is issued for.
struct ServerNames {
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;  // dotted IPv4 or IPv6 text
};
// localhost, 127.0.0.1 and ::1: the listeners' names.
ServerNames listenerNames();

// What the CA permits, as the doctor prints it: "localhost", "127.0.0.1/32",
// "::1/128".
std::vector<std::string> permittedNames();

// The files the installer writes.
struct ListenerPair {
    std::string caName;                   // the CA's common name, also its NSS nickname
    std::string caPem;                    // CA certificate
    std::string certificatePem;           // listener certificate (data.dat)
    SecretText keyPem{nullptr, nullptr};  // listener private key (key.pem)
};

// Makes a new CA and listener certificate for owner ("user@host", shown in
// the CA's name) valid from now. The CA's private key lives only inside this
// call. False with a reason in error.
bool makeListenerPair(const std::string& owner, std::time_t now, ListenerPair* out,
                      std::string* error);

// ---- building blocks, used by makeListenerPair and by the tests ---------------

// A new ECDSA P-256 key.
bool newPrivateKey(PrivateKey* key, std::string* error);

// A CA certificate for caKey named commonName (with owner as its unit), with
// the critical name constraints above.
bool makeCaCertificate(gnutls_x509_privkey_t caKey, const std::string& commonName,
                       const std::string& owner, std::time_t notBefore, std::time_t notAfter,
                       Certificate* out, std::string* error);

// A TLS server certificate (CA:FALSE) for serverKey and names, signed by the CA.
bool issueServerCertificate(gnutls_x509_crt_t ca, gnutls_x509_privkey_t caKey,
                            gnutls_x509_privkey_t serverKey, const ServerNames& names,
                            std::time_t notBefore, std::time_t notAfter, Certificate* out,
                            std::string* error);

bool exportCertificate(gnutls_x509_crt_t certificate, std::string* pem, std::string* error);
// PKCS#8 PEM in a text that is wiped when released.
bool exportPrivateKey(gnutls_x509_privkey_t key, SecretText* pem, std::string* error);

// For tests only: makeListenerPair that hands the CA's key to the caller, so
// that a test can show what the CA's constraints refuse. The installer never
// calls it.
bool makeListenerPairKeepingCaKey(const std::string& owner, std::time_t now, ListenerPair* out,
                                  PrivateKey* caKey, std::string* error);

// CertificateCheck: the pair read back with GnuTLS. See CertificateCheck.h.
#include "tools/setup/CertificateCheck.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/Listeners.h"
#include "tools/setup/Files.h"
#include "tools/setup/LocalCa.h"
#include "util/Tool.h"

namespace {

// Divides the remaining seconds into whole days in datesFinding.
constexpr int kSecondsPerDay = 86400;

// Owns a GnuTLS trust list. The 1 passed to deinit also frees the certificates added to the list,
// so a certificate must not be freed elsewhere once the list has accepted it. Copying is deleted
// because two owners would free the same list.
struct TrustList {
    gnutls_x509_trust_list_t list = nullptr;
    TrustList() { gnutls_x509_trust_list_init(&list, 0); }
    ~TrustList() {
        if (list != nullptr) gnutls_x509_trust_list_deinit(list, 1);
    }
    TrustList(const TrustList&) = delete;
    TrustList& operator=(const TrustList&) = delete;
};

// Owns the constraint set that constraintsFinding fills, so its early return frees it as well. Not
// copyable, for the same reason as TrustList.
struct NameConstraints {
    gnutls_x509_name_constraints_t constraints = nullptr;
    NameConstraints() { gnutls_x509_name_constraints_init(&constraints); }
    ~NameConstraints() {
        if (constraints != nullptr) gnutls_x509_name_constraints_deinit(constraints);
    }
    NameConstraints(const NameConstraints&) = delete;
    NameConstraints& operator=(const NameConstraints&) = delete;
};

// Passes the handle to out before parsing, so it is released even when the import fails. After a
// false result out may hold a certificate without content, so callers have to look at the result
// first.
bool importCertificate(const std::string& pem, Certificate* out) {
    gnutls_x509_crt_t certificate = nullptr;
    if (gnutls_x509_crt_init(&certificate) < 0) return false;
    out->reset(certificate);
    // gnutls_datum_t has no const variant; the import only reads the bytes.
    gnutls_datum_t data = {reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                           static_cast<unsigned>(pem.size())};
    return gnutls_x509_crt_import(certificate, &data, GNUTLS_X509_FMT_PEM) >= 0;
}

bool readCertificate(const std::string& path, Certificate* out) {
    std::string pem;
    return readWholeFile(path, &pem) && importCertificate(pem, out);
}

// Subject alternative names as text, in certificate order.
std::vector<std::string> alternativeNames(gnutls_x509_crt_t certificate) {
    std::vector<std::string> names;
    for (unsigned index = 0;; ++index) {
        unsigned char value[256];
        // The call overwrites size with the length it wrote, so the full capacity has to be set
        // again for each name.
        std::size_t size = sizeof value;
        int type = gnutls_x509_crt_get_subject_alt_name(certificate, index, value, &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        if (type == GNUTLS_SAN_DNSNAME) {
            // Built from the length and not from a terminator, so the text holds exactly the bytes
            // reported.
            names.emplace_back(reinterpret_cast<const char*>(value), size);
        } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(size == 4 ? AF_INET : AF_INET6, value, text, sizeof text);
            names.emplace_back(text);
        } else if (type < 0) {
            break;
        } else {
            // A placeholder keeps an unexpected kind of name in the list, so it counts in the
            // comparison in namesFinding instead of vanishing.
            names.emplace_back("(other name)");
        }
    }
    return names;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// "127.0.0.1/32" from an RFC 5280 address-and-mask constraint.
std::string rangeText(const gnutls_datum_t& range) {
    // The address and its mask have equal length: 4 + 4 bytes for IPv4, 16 + 16 for IPv6.
    if (range.size != 8 && range.size != 32) return "(malformed range)";
    const unsigned half = range.size / 2;
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(half == 4 ? AF_INET : AF_INET6, range.data, text, sizeof text);
    unsigned bits = 0;
    for (unsigned i = half; i < range.size; ++i)
        bits += static_cast<unsigned>(__builtin_popcount(range.data[i]));
    return std::string(text) + "/" + std::to_string(bits);
}

// Sets notAfter before judging anything, so the report carries the expiry date even when the
// finding fails. The first second of validity counts as valid, the expiry second itself as
// expired.
CertificateFinding datesFinding(gnutls_x509_crt_t leaf, std::time_t now, std::time_t* notAfter) {
    CertificateFinding finding{"certificate dates", false, ""};
    const std::time_t from = gnutls_x509_crt_get_activation_time(leaf);
    *notAfter = gnutls_x509_crt_get_expiration_time(leaf);
    // Whole days, rounded down: 946800 seconds, or 10 days and 23 hours, count as 10.
    const long daysLeft = static_cast<long>((*notAfter - now) / kSecondsPerDay);
    if (now < from) {
        finding.detail = "not valid before " + dateText(from);
    } else if (now >= *notAfter) {
        finding.detail = "expired on " + dateText(*notAfter);
    } else if (daysLeft < kRenewBeforeDays) {
        finding.detail =
            "expires on " + dateText(*notAfter) + ", in " + std::to_string(daysLeft) + " days";
    } else {
        finding.ok = true;
        finding.detail = "valid from " + dateText(from) + " until " + dateText(*notAfter) + " (" +
                         std::to_string(daysLeft) + " days left)";
    }
    return finding;
}

// Reports the first problem in a fixed order: names, then CA status, then purpose. The names have
// to match listenerNames() exactly, so an extra or repeated name fails just like a missing one.
CertificateFinding namesFinding(gnutls_x509_crt_t leaf) {
    CertificateFinding finding{"certificate names", false, ""};
    std::vector<std::string> names = alternativeNames(leaf);
    const ServerNames wanted = listenerNames();
    std::vector<std::string> expected = wanted.dnsNames;
    expected.insert(expected.end(), wanted.ipAddresses.begin(), wanted.ipAddresses.end());
    // Both lists are sorted so that the order in the certificate does not matter; the unsorted
    // names are kept for the message.
    std::vector<std::string> sortedNames = names;
    std::sort(sortedNames.begin(), sortedNames.end());
    std::sort(expected.begin(), expected.end());

    unsigned critical = 0;
    unsigned isCa = 0;
    // A negative result also covers a certificate without the basic constraints extension, which
    // is refused below together with a real CA certificate.
    int constraints = gnutls_x509_crt_get_basic_constraints(leaf, &critical, &isCa, nullptr);
    char purpose[128];
    bool serverAuth = false;
    for (unsigned index = 0;; ++index) {
        // Capacity going in, length coming out, hence reset for each purpose.
        std::size_t size = sizeof purpose;
        if (gnutls_x509_crt_get_key_purpose_oid(leaf, index, purpose, &size, nullptr) < 0) break;
        // The server purpose may stand at any position among several, so the loop runs through the
        // whole list.
        if (std::strcmp(purpose, GNUTLS_KP_TLS_WWW_SERVER) == 0) serverAuth = true;
    }
    if (sortedNames != expected) {
        finding.detail = "names are " + joined(names) + ", not " + joined(expected);
    } else if (constraints < 0 || isCa != 0) {
        finding.detail = "is a CA certificate; browsers refuse it as a server certificate";
    } else if (!serverAuth) {
        finding.detail = "is not marked for TLS servers";
    } else {
        finding.ok = true;
        finding.detail = joined(names) + "; TLS server certificate (CA:FALSE)";
    }
    return finding;
}

// Verifies the leaf as a browser would, with the given CA as the sole trust anchor. caName is
// filled first, so the report can name the CA even when verification fails; it stays untouched if
// the CA has no readable common name.
CertificateFinding issuerFinding(gnutls_x509_crt_t leaf, gnutls_x509_crt_t ca,
                                 std::string* caName) {
    CertificateFinding finding{"certificate issuer", false, ""};
    char name[256];
    std::size_t size = sizeof name;
    if (gnutls_x509_crt_get_dn_by_oid(ca, GNUTLS_OID_X520_COMMON_NAME, 0, 0, name, &size) >= 0) {
        *caName = std::string(name, size);
    }
    TrustList trust;
    // The trust list takes the CA it is given: hand it a copy of ours.
    gnutls_datum_t der = {nullptr, 0};
    // Exporting to DER and importing again gives a second, independent certificate. Adding ca
    // itself would have it freed twice, by the trust list and by its owner in checkListenerPair.
    if (gnutls_x509_crt_export2(ca, GNUTLS_X509_FMT_DER, &der) < 0) {
        finding.detail = "the CA certificate cannot be read";
        return finding;
    }
    gnutls_x509_crt_t caCopy = nullptr;
    bool imported = gnutls_x509_crt_init(&caCopy) >= 0 &&
                    gnutls_x509_crt_import(caCopy, &der, GNUTLS_X509_FMT_DER) >= 0;
    // The import has parsed the bytes by now, so they can go on success and failure alike. GnuTLS
    // allocated them, hence gnutls_free.
    gnutls_free(der.data);
    // add_cas returns how many certificates it took, so 1 is success here. From then on the list
    // owns caCopy; until then this function has to free it.
    if (!imported || gnutls_x509_trust_list_add_cas(trust.list, &caCopy, 1, 0) != 1) {
        if (caCopy != nullptr) gnutls_x509_crt_deinit(caCopy);
        finding.detail = "the CA certificate cannot be used";
        return finding;
    }
    const char hostname[] = "localhost";
    gnutls_typed_vdata_st data[2] = {};
    // Besides the signature, the leaf must be valid for the host name and for the server purpose.
    // The sizes stay 0, which GnuTLS allows for terminated strings.
    data[0].type = GNUTLS_DT_DNS_HOSTNAME;
    data[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(hostname));
    data[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
    data[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    unsigned status = 0;
    gnutls_x509_crt_t chain[1] = {leaf};
    // Dates are their own finding.
    int verified = gnutls_x509_trust_list_verify_crt2(
        trust.list, chain, 1, data, 2,
        GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS, &status,
        nullptr);
    // Two separate outcomes: a negative result means the check could not be carried out, while a
    // non-zero status holds the reasons why a completed check rejected the leaf.
    if (verified < 0 || status != 0) {
        gnutls_datum_t text = {nullptr, 0};
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
        finding.detail =
            std::string("does not verify against the local CA: ") +
            (text.data != nullptr ? reinterpret_cast<const char*>(text.data) : "error");
        gnutls_free(text.data);
        return finding;
    }
    finding.ok = true;
    finding.detail = "issued by the local CA \"" + *caName + "\"";
    return finding;
}

// Compares the ranges the CA permits with permittedNames(), as text and regardless of order. The
// finding passes when the extension is critical, the two lists are equal and nothing is excluded.
CertificateFinding constraintsFinding(gnutls_x509_crt_t ca) {
    CertificateFinding finding{"CA name constraints", false, ""};
    NameConstraints constraints;
    unsigned critical = 0;
    if (gnutls_x509_crt_get_name_constraints(ca, constraints.constraints, 0, &critical) < 0) {
        finding.detail = "the CA has no name constraints: it could vouch for any site";
        return finding;
    }
    std::vector<std::string> permitted;
    for (unsigned index = 0;; ++index) {
        unsigned type = 0;
        gnutls_datum_t name = {nullptr, 0};
        // The index runs until GnuTLS reports no further entry, which ends the list normally.
        if (gnutls_x509_name_constraints_get_permitted(constraints.constraints, index, &type,
                                                       &name) < 0)
            break;
        permitted.push_back(type == GNUTLS_SAN_IPADDRESS
                                ? rangeText(name)
                                : std::string(reinterpret_cast<const char*>(name.data), name.size));
    }
    unsigned excludedType = 0;
    gnutls_datum_t excluded = {nullptr, 0};
    // Asking for entry 0 is enough, because a single exclusion already departs from the expected
    // constraints.
    bool hasExcluded = gnutls_x509_name_constraints_get_excluded(constraints.constraints, 0,
                                                                 &excludedType, &excluded) >= 0;
    std::vector<std::string> wanted = permittedNames();
    std::vector<std::string> sorted = permitted;
    std::sort(sorted.begin(), sorted.end());
    std::sort(wanted.begin(), wanted.end());
    // Software that does not understand a non-critical extension may ignore it, so the constraints
    // would not bind everywhere.
    if (!critical) {
        finding.detail = "the name constraints are not critical";
    } else if (sorted != wanted || hasExcluded) {
        finding.detail =
            "the CA permits " + joined(permitted) + ", not " + joined(permittedNames());
    } else {
        finding.ok = true;
        finding.detail = "critical, permitting only " + joined(permitted);
    }
    return finding;
}

// Checks the file first and its content second: it must be a regular file of this user, hold a
// private key, and that key must belong to the leaf.
CertificateFinding keyFinding(gnutls_x509_crt_t leaf, const std::string& keyPath) {
    CertificateFinding finding{"key match", false, ""};
    struct stat status;
    std::optional<Quillmark::SecretString> pem = QuillmarkReadKeyFile(keyPath.c_str());
    if (lstat(keyPath.c_str(), &status) != 0 || !pem) {
        finding.detail = keyPath + " cannot be read";
        return finding;
    }
    // lstat does not follow links, so a symbolic link fails the regular file test. The mask 077
    // covers all group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040 and fails.
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        finding.detail = keyPath + " is readable by others or not owned by this user";
        return finding;
    }
    PrivateKey key;
    gnutls_x509_privkey_t imported = nullptr;
    gnutls_datum_t data = {reinterpret_cast<unsigned char*>(&(*pem)[0]),
                           static_cast<unsigned>(pem->size())};
    if (gnutls_x509_privkey_init(&imported) < 0) return finding;
    // From here key frees the handle on each return below.
    key.reset(imported);
    // No password is supplied, so the key has to be stored unencrypted.
    if (gnutls_x509_privkey_import2(imported, &data, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0) {
        finding.detail = keyPath + " holds no private key";
        return finding;
    }
    unsigned char fromKey[64], fromCertificate[64];
    std::size_t keySize = sizeof fromKey, certificateSize = sizeof fromCertificate;
    // A key ID is a hash of the public key, which can be derived from the private key and is also
    // in the certificate. Equal IDs therefore mean that the two belong together. SHA-256 needs 32
    // of the 64 bytes.
    if (gnutls_x509_privkey_get_key_id(imported, GNUTLS_KEYID_USE_SHA256, fromKey, &keySize) < 0 ||
        gnutls_x509_crt_get_key_id(leaf, GNUTLS_KEYID_USE_SHA256, fromCertificate,
                                   &certificateSize) < 0 ||
        keySize != certificateSize || std::memcmp(fromKey, fromCertificate, keySize) != 0) {
        finding.detail = "key.pem does not belong to data.dat";
        return finding;
    }
    finding.ok = true;
    finding.detail = "key.pem (readable by this user only) belongs to data.dat";
    return finding;
}

}  // namespace

// A report without findings is not usable: nothing was checked, and the loop alone would let it
// pass.
bool PairReport::usable() const {
    if (findings.empty()) return false;
    for (const CertificateFinding& finding : findings) {
        if (!finding.ok) return false;
    }
    return true;
}

// Collects the findings instead of stopping at the first failure, so one run shows everything that
// is wrong. Only an unreadable listener certificate ends it early, since the other checks need the
// leaf; notAfter is then still 0.
PairReport checkListenerPair(const std::string& caPath, const std::string& certificatePath,
                             const std::string& keyPath, std::time_t now) {
    PairReport report;
    Certificate leaf;
    Certificate ca;
    if (!readCertificate(certificatePath, &leaf)) {
        report.findings.push_back(
            {"certificate", false, certificatePath + " is missing or not a certificate"});
        return report;
    }
    report.findings.push_back(datesFinding(leaf.get(), now, &report.notAfter));
    report.findings.push_back(namesFinding(leaf.get()));
    if (!readCertificate(caPath, &ca)) {
        // This failed finding stands in for both CA checks. It alone makes the report unusable, so
        // the missing constraints finding cannot go unnoticed.
        report.findings.push_back(
            {"certificate issuer", false, caPath + " is missing or not a certificate"});
    } else {
        report.findings.push_back(issuerFinding(leaf.get(), ca.get(), &report.caName));
        report.findings.push_back(constraintsFinding(ca.get()));
    }
    report.findings.push_back(keyFinding(leaf.get(), keyPath));
    return report;
}

std::string certificateCommonName(const std::string& pem) {
    Certificate certificate;
    if (!importCertificate(pem, &certificate)) return "";
    char name[256];
    std::size_t size = sizeof name;
    if (gnutls_x509_crt_get_dn_by_oid(certificate.get(), GNUTLS_OID_X520_COMMON_NAME, 0, 0, name,
                                      &size) < 0) {
        return "";
    }
    return std::string(name, size);
}

// Yields "" when the time cannot be broken down into a date, because text starts out empty.
std::string dateText(std::time_t when) {
    struct tm utc;
    char text[32] = "";
    if (gmtime_r(&when, &utc) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

// CertificateCheck: reads an installed certificate pair back and says what is
// wrong with it: dates, names, issuer, the CA's name constraints, and whether
// key.pem matches data.dat. The installer keeps a pair only when every
// finding is fine; the doctor prints one line per finding.
// Keeps no state; single-threaded callers.
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct CertificateFinding {
    std::string check;  // "certificate dates", "certificate names", ...
    bool ok = false;
    std::string detail;  // what was found, or what is wrong
};

struct PairReport {
    std::vector<CertificateFinding> findings;
    std::string caName;        // the CA's common name, when it could be read
    std::time_t notAfter = 0;  // of the listener certificate

    bool usable() const;
};

// Checks CA, listener certificate and key at the three paths as of now.
PairReport checkListenerPair(const std::string& caPath, const std::string& certificatePath,
                             const std::string& keyPath, std::time_t now);

// The common name of a PEM certificate, or "" when it cannot be read.
std::string certificateCommonName(const std::string& pem);

// "2028-01-17", in UTC.
std::string dateText(std::time_t when);

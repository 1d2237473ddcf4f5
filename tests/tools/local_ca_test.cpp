// The local CA and the listener certificate, read back by independent tools:
// OpenSSL and certtool see critical name constraints for localhost,
// 127.0.0.1 and ::1, a CA:FALSE server certificate for exactly those names
// that verifies against the CA, and a key that matches it; a certificate for
// any other name, signed by a CA made the same way, fails verification with a
// name-constraint error.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "tools/setup/Files.h"
#include "tools/setup/LocalCa.h"
#include "tools/setup/RunProgram.h"

namespace {

using testsupport::TempFolder;

std::string run(const std::vector<std::string>& arguments) {
    ProgramResult result = runProgram(arguments);
    EXPECT_TRUE(result.started) << arguments[0];
    return result.output;
}

bool verifies(const std::string& ca, const std::string& certificate,
              const std::vector<std::string>& extra, std::string* output) {
    std::vector<std::string> arguments = {"openssl", "verify", "-CAfile", ca};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(certificate);
    ProgramResult result = runProgram(arguments);
    *output = result.output;
    return result.succeeded();
}

void write(const std::string& path, const std::string& text) {
    std::string error;
    ASSERT_TRUE(replaceFile(path, text.data(), text.size(), 0600, &error)) << error;
}

class LocalCaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        std::string error;
        ASSERT_TRUE(makeListenerPairKeepingCaKey("tester@host", now, &pair, &caKey, &error))
            << error;
        ca = scratch.file("ca.pem");
        leaf = scratch.file("data.dat");
        key = scratch.file("key.pem");
        write(ca, pair.caPem);
        write(leaf, pair.certificatePem);
        write(key, pair.keyPem.get());
    }

    TempFolder scratch{"quillmark-ca"};
    std::time_t now = std::time(nullptr);
    ListenerPair pair;
    PrivateKey caKey;
    std::string ca, leaf, key;
};

TEST_F(LocalCaTest, CaCarriesCriticalNameConstraints) {
    std::string openssl = run({"openssl", "x509", "-in", ca, "-noout", "-text"});
    for (const char* expected :
         {"X509v3 Name Constraints: critical", "DNS:localhost", "IP:127.0.0.1/255.255.255.255",
          "IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF",
          "X509v3 Basic Constraints: critical", "CA:TRUE, pathlen:0", "Certificate Sign, CRL Sign",
          "ASN1 OID: prime256v1", "ecdsa-with-SHA256"}) {
        EXPECT_NE(openssl.find(expected), std::string::npos) << expected << "\n" << openssl;
    }
    EXPECT_EQ(openssl.find("Excluded"), std::string::npos) << openssl;
    EXPECT_NE(openssl.find("CN = " + pair.caName), std::string::npos) << openssl;

    std::string certtool = run({"certtool", "-i", "--infile", ca});
    for (const char* expected : {"Name Constraints (critical):", "Permitted:", "DNSname: localhost",
                                 "IPAddress: 127.0.0.1/32", "IPAddress: ::1/128"}) {
        EXPECT_NE(certtool.find(expected), std::string::npos) << expected << "\n" << certtool;
    }
    EXPECT_EQ(pair.caPem.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(LocalCaTest, ListenerCertificateIsAServerLeafForTheLoopbackNames) {
    std::string text = run({"openssl", "x509", "-in", leaf, "-noout", "-text"});
    for (const char* expected : {"CA:FALSE", "Digital Signature", "TLS Web Server Authentication",
                                 "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1",
                                 "Subject: O = VALTHERONQuillmark, CN = localhost"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // Lifetime: from an hour back to kListenerLifetimeDays ahead.
    std::string dates = run({"openssl", "x509", "-in", leaf, "-noout", "-startdate", "-enddate",
                             "-dateopt", "iso_8601"});
    EXPECT_NE(dates.find("notBefore="), std::string::npos) << dates;
    ProgramResult inRange = runProgram({"openssl", "x509", "-in", leaf, "-noout", "-checkend",
                                        std::to_string((kListenerLifetimeDays - 1) * 86400)});
    EXPECT_TRUE(inRange.succeeded()) << inRange.output;
    ProgramResult notLonger = runProgram({"openssl", "x509", "-in", leaf, "-noout", "-checkend",
                                          std::to_string(kListenerLifetimeDays * 86400 + 60)});
    EXPECT_FALSE(notLonger.succeeded()) << "valid longer than the chosen lifetime";

    std::string output;
    EXPECT_TRUE(
        verifies(ca, leaf, {"-purpose", "sslserver", "-verify_hostname", "localhost"}, &output))
        << output;
    for (const char* ip : {"127.0.0.1", "::1"}) {
        EXPECT_TRUE(verifies(ca, leaf, {"-verify_ip", ip}, &output)) << ip << output;
    }
    EXPECT_FALSE(verifies(ca, leaf, {"-verify_hostname", "example.com"}, &output));

    std::string fromKey = run({"openssl", "pkey", "-in", key, "-pubout"});
    std::string fromCertificate = run({"openssl", "x509", "-in", leaf, "-noout", "-pubkey"});
    EXPECT_EQ(fromKey, fromCertificate);
    EXPECT_NE(fromKey.find("BEGIN PUBLIC KEY"), std::string::npos);
}

TEST_F(LocalCaTest, ConstraintsRefuseEveryOtherName) {
    const std::vector<ServerNames> outside = {
        {{"evil.example"}, {}},
        {{"localhost.evil.example"}, {}},
        {{"localhost", "evil.example"}, {}},
        {{}, {"127.0.0.2"}},
        {{}, {"192.168.1.10"}},
        {{}, {"::2"}},
    };
    gnutls_x509_crt_t caCertificate = nullptr;
    ASSERT_GE(gnutls_x509_crt_init(&caCertificate), 0);
    Certificate parsedCa(caCertificate);
    gnutls_datum_t caData = {reinterpret_cast<unsigned char*>(&pair.caPem[0]),
                             static_cast<unsigned>(pair.caPem.size())};
    ASSERT_GE(gnutls_x509_crt_import(caCertificate, &caData, GNUTLS_X509_FMT_PEM), 0);
    for (std::size_t i = 0; i < outside.size(); ++i) {
        const ServerNames& names = outside[i];
        SCOPED_TRACE(names.dnsNames.empty() ? names.ipAddresses[0] : names.dnsNames.back());
        PrivateKey serverKey;
        Certificate certificate;
        std::string error, pem;
        ASSERT_TRUE(newPrivateKey(&serverKey, &error)) << error;
        ASSERT_TRUE(issueServerCertificate(caCertificate, caKey.get(), serverKey.get(), names,
                                           now - 60, now + 86400, &certificate, &error))
            << error;
        ASSERT_TRUE(exportCertificate(certificate.get(), &pem, &error)) << error;
        std::string path = scratch.file("outside" + std::to_string(i) + ".pem");
        write(path, pem);

        std::string output;
        EXPECT_FALSE(verifies(ca, path, {}, &output));
        EXPECT_NE(output.find("permitted subtree violation"), std::string::npos) << output;
        ProgramResult gnutls =
            runProgram({"certtool", "--verify", "--load-ca-certificate", ca, "--infile", path});
        EXPECT_FALSE(gnutls.succeeded()) << gnutls.output;
    }
}

}  // namespace

// ListenerProbe: GnuTLS client and one HTTP exchange. See ListenerProbe.h.
#include "tools/setup/ListenerProbe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tools/setup/Files.h"

namespace {

constexpr int kConnectMilliseconds = 3000;
constexpr unsigned kHandshakeMilliseconds = 5000;
// Applies to a single read or write on the socket, not to the exchange as a whole.
constexpr int kAnswerSeconds = 15;
// 65536 bytes, tested before each read of up to 4096, so an answer can end up at most 4095 bytes
// longer.
constexpr std::size_t kAnswerLimit = 1 << 16;
// The top-level name .invalid is reserved, so no real site can have this origin.
constexpr const char* kOrigin = "https://doctor.quillmark.invalid";

// Closes the descriptor on every return path. A copy would close it twice, so it is passed by
// reference.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

// The session goes before the credentials it refers to. In exchange this is declared after the
// Socket and so destroyed first, while the descriptor is still open.
struct Session {
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ~Session() {
        if (session != nullptr) gnutls_deinit(session);
        if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    }
};

// The IPv6 form has no brackets because it is compared with the address in the certificate, not
// put into a URL.
std::string addressText(int family) { return family == AF_INET ? "127.0.0.1" : "::1"; }

// Connects with a time limit; errno tells why when it fails.
bool connectTo(Socket& socketFd, int family, uint16_t port) {
    // Non-blocking, so that connect returns at once and poll can bound the wait.
    socketFd.fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socketFd.fd < 0) return false;
    struct sockaddr_storage address = {};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<struct sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        // INADDR_LOOPBACK is in host order and needs htonl; in6addr_loopback below is already in
        // network order.
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    if (connect(socketFd.fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS) return false;
        struct pollfd writable = {socketFd.fd, POLLOUT, 0};
        // 0 means the time ran out and -1 that poll failed; both are reported as a time-out.
        if (poll(&writable, 1, kConnectMilliseconds) != 1) {
            errno = ETIMEDOUT;
            return false;
        }
        int error = 0;
        socklen_t size = sizeof error;
        // Writable only means that the attempt has ended. Its outcome is in SO_ERROR, for example
        // ECONNREFUSED for a closed port, and is copied to errno because exchange prints that.
        getsockopt(socketFd.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            errno = error;
            return false;
        }
    }
    // Back to blocking, with time limits, for GnuTLS.
    fcntl(socketFd.fd, F_SETFL, fcntl(socketFd.fd, F_GETFL) & ~O_NONBLOCK);
    struct timeval limit = {kAnswerSeconds, 0};
    setsockopt(socketFd.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socketFd.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return true;
}

// The const_cast is there because the datum type has no const form; the input is only read. The
// library allocates the output, hence gnutls_free.
std::string base64(const std::string& text) {
    gnutls_datum_t in = {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                         static_cast<unsigned>(text.size())};
    gnutls_datum_t out = {nullptr, 0};
    if (gnutls_base64_encode2(&in, &out) < 0) return "";
    std::string encoded(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return encoded;
}

std::string unbase64(const std::string& text) {
    gnutls_datum_t in = {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                         static_cast<unsigned>(text.size())};
    gnutls_datum_t out = {nullptr, 0};
    // Empty and malformed input both give an empty string, so callers treat a value that does not
    // decode like a missing one.
    if (text.empty() || gnutls_base64_decode2(&in, &out) < 0) return "";
    std::string decoded(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return decoded;
}

// The form body: Parameter = Base64 of the JSON, with + / = escaped.
std::string formBody(const nlohmann::json& parameters) {
    // A bare + in a form body would be read as a space. For example the JSON {} becomes e30= in
    // Base64 and the body Parameter=e30%3D.
    std::string body = "Parameter=";
    for (char c : base64(parameters.dump())) {
        if (c == '+') {
            body += "%2B";
        } else if (c == '/') {
            body += "%2F";
        } else if (c == '=') {
            body += "%3D";
        } else {
            body += c;
        }
    }
    return body;
}

// gnutls_record_send may take only part of the data, so the loop goes on from what was accepted.
// After an interrupted call sent is unchanged and the same bytes are offered again, as GnuTLS
// requires.
bool sendAll(gnutls_session_t session, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = gnutls_record_send(session, data.data() + sent, data.size() - sent);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// One TLS connection, one request: the decoded answer object, or a reason.
ListenerResult exchange(int family, uint16_t port, const std::string& caPath,
                        const nlohmann::json& parameters, nlohmann::json* answer) {
    ListenerResult result;
    Socket socketFd;
    if (!connectTo(socketFd, family, port)) {
        result.state = ListenerState::NotListening;
        result.detail = std::string("nothing answers: ") + std::strerror(errno);
        return result;
    }
    Session tls;
    const std::string name = addressText(family);
    // Stops at the first step that fails. The trust file call returns the number of certificates
    // loaded, so 0, a file without any, counts as a failure too. Only this CA is loaded, so a
    // certificate that merely the system store trusts does not pass.
    if (gnutls_certificate_allocate_credentials(&tls.credentials) < 0 ||
        gnutls_certificate_set_x509_trust_file(tls.credentials, caPath.c_str(),
                                               GNUTLS_X509_FMT_PEM) <= 0 ||
        gnutls_init(&tls.session, GNUTLS_CLIENT) < 0 ||
        gnutls_set_default_priority(tls.session) < 0 ||
        gnutls_credentials_set(tls.session, GNUTLS_CRD_CERTIFICATE, tls.credentials) < 0) {
        result.state = ListenerState::TlsFailed;
        result.detail = "the local CA " + caPath + " cannot be used";
        return result;
    }
    // Verified for the address itself, as a page calling https://127.0.0.1 or [::1] would.
    gnutls_session_set_verify_cert(tls.session, name.c_str(), 0);
    // Server name indication carries DNS names, not address literals, so localhost is sent
    // although the certificate is checked for the address.
    gnutls_server_name_set(tls.session, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_transport_set_int(tls.session, socketFd.fd);
    gnutls_handshake_set_timeout(tls.session, kHandshakeMilliseconds);
    int handshake;
    // Non-fatal results, such as an interrupted call or a warning alert, only mean that the
    // handshake must be called again.
    do {
        handshake = gnutls_handshake(tls.session);
    } while (handshake < 0 && gnutls_error_is_fatal(handshake) == 0);
    if (handshake < 0) {
        result.state = ListenerState::TlsFailed;
        // The check set up above runs inside the handshake and fails it with this code. The status
        // says why, for example an unknown issuer or a name that does not match.
        if (handshake == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            gnutls_datum_t text = {nullptr, 0};
            gnutls_certificate_verification_status_print(
                gnutls_session_get_verify_cert_status(tls.session), GNUTLS_CRT_X509, &text, 0);
            result.detail = std::string("its certificate does not verify against the local CA: ") +
                            (text.data != nullptr ? reinterpret_cast<const char*>(text.data) : "");
            gnutls_free(text.data);
        } else {
            result.detail = std::string("TLS handshake failed: ") + gnutls_strerror(handshake);
        }
        return result;
    }
    const std::string body = formBody(parameters);
    // An IPv6 literal would need brackets before the port, so the Host header uses localhost
    // there.
    const std::string host = family == AF_INET ? "127.0.0.1" : "localhost";
    // Content-Length counts the body after escaping. Connection: close matters because the read
    // loop does not parse the answer's length and takes the end of the connection as its end.
    const std::string request =
        "POST / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\nOrigin: " + kOrigin +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string response;
    // When sending fails, response stays empty and the result below says that no answer came back.
    if (sendAll(tls.session, request)) {
        char buffer[4096];
        while (response.size() < kAnswerLimit) {
            ssize_t n = gnutls_record_recv(tls.session, buffer, sizeof buffer);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
            if (n <= 0) break;  // the end, a close without close_notify, or a time-out
            response.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Set before the checks, so each early return below carries it; Answered is set only once the
    // whole answer is decoded.
    result.state = ListenerState::NoAnswer;
    std::size_t headerEnd = response.find("\r\n\r\n");
    // Compares the version and status code only, whatever reason phrase follows. Otherwise the
    // detail quotes the status line up to the first carriage return, for example "HTTP/1.1 403
    // Forbidden".
    if (response.compare(0, 12, "HTTP/1.1 200") != 0 || headerEnd == std::string::npos) {
        result.detail = response.empty()
                            ? "TLS works, but no answer came back"
                            : "answered \"" + response.substr(0, response.find('\r')) + "\"";
        return result;
    }
    // Whatever listens on the port answers here, the service or not.
    const std::string answerText = response.substr(headerEnd + 4);
    std::string reason;
    if (!jsonWithinLimits(answerText, &reason)) {
        result.detail = "the answer is not the service's JSON (it " + reason + ")";
        return result;
    }
    try {
        nlohmann::json encoded = nlohmann::json::parse(answerText);
        *answer = nlohmann::json::object();
        // Keys are plain and values Base64, so "MA==" becomes "0". A value that is not a string
        // throws and is reported as not the service's JSON.
        for (auto& item : encoded.items())
            (*answer)[item.key()] = unbase64(item.value().get<std::string>());
    } catch (const nlohmann::json::exception&) {
        result.detail = "the answer is not the service's JSON";
        return result;
    }
    result.state = ListenerState::Answered;
    return result;
}

// The contains test is needed because operator[] on a const object must not be given a missing
// key. Missing and empty values look the same to callers.
std::string field(const nlohmann::json& answer, const char* key) {
    return answer.contains(key) ? answer[key].get<std::string>() : "";
}

}  // namespace

ListenerResult probeListener(int family, uint16_t port, const std::string& caPath,
                             const std::string& pathId) {
    nlohmann::json answer;
    if (pathId.empty()) {
        // No adapter to open a session with: a close without a session is
        // answered with a new session id and loads nothing.
        ListenerResult result =
            exchange(family, port, caPath, {{"FunctionName", "QuillmarkClose"}}, &answer);
        if (result.state == ListenerState::Answered) {
            // A session id is what sets the service apart from another server that answers with
            // JSON strings.
            if (field(answer, "SessionID").empty()) {
                result.state = ListenerState::NoAnswer;
                result.detail = "the answer carries no session id";
            } else {
                result.detail =
                    "answers (no adapter installed to echo with); TLS verified against the local "
                    "CA";
            }
        }
        return result;
    }
    ListenerResult result = exchange(
        family, port, caPath,
        {{"FunctionName", "QuillmarkEcho"}, {"PathID", pathId}, {"minServerVersion", "1.0.0.0"}},
        &answer);
    if (result.state != ListenerState::Answered) return result;
    const std::string session = field(answer, "SessionID");
    const std::string code = field(answer, "result");
    // Compared as text because exchange decodes every value to a string. A missing result is no
    // success either and is shown as (none).
    if (code != "0") {
        result.state = ListenerState::NoAnswer;
        result.detail = "the echo was refused with result " + (code.empty() ? "(none)" : code);
        return result;
    }
    result.detail = "echo answered by version " + field(answer, "ServerVersion") + " (adapter " +
                    field(answer, "LibVersion") + "); TLS verified against the local CA";
    nlohmann::json closed;
    // Ends the session the echo opened, over a new TLS connection since exchange makes one for
    // each request. Its outcome is dropped, so a failed close does not change the echo's result.
    exchange(family, port, caPath, {{"FunctionName", "QuillmarkClose"}, {"SessionId", session}},
             &closed);
    return result;
}

// Creating the socket can work while ::1 is not configured, so the address is bound as well. The
// port stays 0, which lets the kernel pick a free one and avoids a clash with a running listener.
bool hasIpv6Loopback() {
    Socket probe;
    probe.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe.fd < 0) return false;
    struct sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return bind(probe.fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
}

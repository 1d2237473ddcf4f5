// Listeners: the six loopback HTTPS listeners. Each port has an IPv4
// listener on 127.0.0.1 and an IPv6 listener on ::1, a libmicrohttpd daemon
// with one internal polling thread that runs the request callbacks
// (frontend/Request.h) of all its connections. Also reads the certificate
// and the private key they serve with. No state of its own: the daemons
// belong to start-up (host/Quillmark.cpp). Start-up calls these on the main
// thread; apc and MHD_Logger run on the daemons' threads.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <sys/socket.h>

#include <microhttpd.h>

// The listening ports, in start-up order.
constexpr uint16_t kListenPorts[3] = {54722, 54822, 54922};
// The listeners' certificate and, unless the environment names another file,
// their private key: files of these names in the executable's folder.
constexpr const char* kCertificateFileName = "data.dat";
constexpr const char* kKeyFileName = "key.pem";

// Starts one daemon on the address (IPv4 with the peer check apc, or IPv6),
// with the certificate, key and TLS priorities; prints its launch state.
// Null when it does not start.
struct MHD_Daemon* StartDaemon(unsigned int flags, const struct sockaddr* address,
                               const char* certificate, const char* key,
                               const char* priorities);
// Accepts an IPv4 peer only from 127.0.0.1.
enum MHD_Result apc(void* context, const struct sockaddr* address, socklen_t length);
// The library's diagnostics, to the log file and unchanged to standard output.
void MHD_Logger(void* context, const char* format, va_list arguments);
// Appends the file's content, without carriage returns, to out: 0, or -1 when
// the file cannot be opened.
int QuillmarkReadFile(const char* path, std::string& out);
// The certificate text (caller frees), or null when the file cannot be read.
char* QuillmarkParseCert(const char* path);
// The private key named by the KeyFile setting (caller wipes and frees), or
// null when there is none. KeyFile is "key.pem" in the execute path unless
// the environment variable QUILLMARK_KEY_FILE names another file.
char* QuillmarkReadKey(const char* executePath);
// The private key file at path, read into one block of its size (caller
// wipes and frees), or null when it is missing, empty or not a regular file.
char* QuillmarkReadKeyFile(const char* path);

// SetupContext: who the installer works for and where: the user, the home
// folder, the install folder (prefix) and the names of the files in it, and
// the folder of the running quillmark-setup, beside which the build left the
// service and its adapters. Keeps no state; single-threaded callers.
#pragma once

#include <string>

#include "host/Listeners.h"

// Files in the install folder. The service reads the first two by these names
// beside its executable.
constexpr const char* kCertificateFile = kCertificateFileName;
constexpr const char* kKeyFile = kKeyFileName;
constexpr const char* kCaFile = "local-ca.pem";
constexpr const char* kRecordFile = "install-manifest.json";
constexpr const char* kSetupProgram = "quillmark-setup";

struct SetupContext {
    std::string user;        // login name
    std::string host;        // host name, shown in the CA's name
    std::string home;        // $HOME
    std::string prefix;      // absolute install folder, no trailing "/"
    std::string toolPath;    // the running quillmark-setup
    std::string toolFolder;  // its folder

    std::string inPrefix(const std::string& name) const { return prefix + "/" + name; }
    std::string executable() const;  // the installed service
};

// Resolves the context for prefix ("" for the default,
// $HOME/.local/lib/quillmark). A relative prefix is taken from the current
// folder. False with a reason when there is no home folder or the prefix
// holds a control character (it ends up in the unit file).
bool resolveContext(const std::string& prefix, SetupContext* out, std::string* error);

// SetupContext: who the installer works for and where: the user, the home
// folder, the install folder (prefix) and the names of the files in it, the
// folder of the service and its adapters (the prefix, or the package's), and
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

// The Debian package's layout: the tool in /usr/bin, the service and its
// adapters in one folder, the user unit shipped for every user. Each user's
// certificate pair, record and trust stamp live in that user's state folder
// ($HOME/.local/share/quillmark), which the shipped unit names to the service.
constexpr const char* kPackagedTool = "/usr/bin/quillmark-setup";
constexpr const char* kPackagedProgramFolder = "/usr/lib/quillmark";
constexpr const char* kPackagedUnitFile = "/usr/lib/systemd/user/quillmark.service";
constexpr const char* kPackagedStateFolder = ".local/share/quillmark";  // under $HOME

struct SetupContext {
    std::string user;    // login name
    std::string host;    // host name, shown in the CA's name
    std::string home;    // $HOME
    std::string prefix;  // absolute install folder, no trailing "/"; packaged: the state folder
    std::string
        programFolder;       // where the service and adapters are: prefix, or the package's folder
    bool packaged = false;   // the Debian package's copy, run without --prefix
    std::string toolPath;    // the running quillmark-setup
    std::string toolFolder;  // its folder

    std::string inPrefix(const std::string& name) const { return prefix + "/" + name; }
    std::string executable() const;  // the installed service
    std::string inPrograms(const std::string& name) const { return programFolder + "/" + name; }
};

// The unit file that starts this install's service: the package's for the
// packaged layout, else the one install writes under the user's config folder.
std::string installedUnitPath(const SetupContext& context);

// Resolves the context for prefix. Without one, the running copy works on
// the folder it was installed to (an install record beside it), the
// package's copy on the packaged layout, and any other copy (the build's) on
// $HOME/.local/lib/quillmark. A relative prefix is taken from the current
// folder. False with a reason when there is no home folder or the prefix
// holds a control character (it ends up in the unit file).
bool resolveContext(const std::string& prefix, SetupContext* out, std::string* error);

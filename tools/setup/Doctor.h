// Doctor: the checklist a user pastes into a support request. One line per
// check: the install folder, the executable, each adapter (loaded and asked
// for its version), the certificate pair, the CA's trust in every NSS
// database found (and in the system store after --system), each of the six
// listeners answering an echo over TLS verified against the local CA (naming
// the process that holds a port when it is not the service), the user unit,
// the copy folder and the INI file under the service's own safety rule, the
// approved-sites files (the user's and the administrator's, with their sites)
// under the card signing adapter's rules, the console user, local CAs of
// earlier installs still trusted in a database, and whether the card
// adapter's pinentry can show a window from the service. A failed check
// carries what to do about it.
// Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "tools/setup/SetupContext.h"

enum class CheckStatus { Ok, Fail, Skip };

struct DoctorCheck {
    std::string name;     // "listener", "trust", ...
    std::string subject;  // what it is about: a path, an address
    CheckStatus status = CheckStatus::Ok;
    std::string detail;  // what was found
    std::string fix;     // what to do, when it failed
};

// Runs every check.
std::vector<DoctorCheck> runDoctor(const SetupContext& context);

// The report as text lines or as one JSON object.
std::string doctorText(const SetupContext& context, const std::vector<DoctorCheck>& checks);
std::string doctorJson(const SetupContext& context, const std::vector<DoctorCheck>& checks);

// The doctor command: prints the report; 0 when nothing needs fixing, 1 when
// something does.
int doctorCommand(const SetupContext& context, bool json);

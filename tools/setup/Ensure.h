// Ensure: the per-user setup the service's unit runs before every start
// (ExecStartPre), and the install and uninstall commands of the package's
// copy, where the package has laid out the programs and the unit.
//
// ensure makes what install makes for the user (the local CA and listener
// certificate, renewed near expiry, and the CA's trust in every NSS database
// found) and then writes a stamp: the certificate's renewal date and the
// size and time of each file it depends on (the pair, the record, every
// database). While the stamp still matches, ensure has nothing to do and
// returns without reading a certificate or running certutil, so a start
// costs a few folder reads. A browser that changes its database, a new
// profile, a deleted file or the renewal date sends it down the full path.
//
// Each command prints what it did and returns the process's exit status.
// Single-threaded.
#pragma once

#include "tools/setup/SetupContext.h"

constexpr const char* kEnsureStampFile = "ensure-stamp";

int ensureCommand(const SetupContext& context);

// Removes the stamp before uninstall, which removes only what install lays
// out: a regular file in an install folder that passes the private-path
// rule, never through a link. The stamp is only a shortcut; without it the
// next ensure checks everything.
void dropEnsureStamp(const SetupContext& context);

// install for the package's copy: ensure, then the unit started.
int packagedInstallCommand(const SetupContext& context);
// uninstall for the package's copy: the unit stopped, then the user's part
// removed as uninstall removes it.
int packagedUninstallCommand(const SetupContext& context);

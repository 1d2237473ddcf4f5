// Install: the install, uninstall and renew commands of quillmark-setup.
//
// install lays out the service, the adapters the build produced (under their
// path-table names), a new local CA and listener certificate (or keeps the
// pair already there while it is sound), trusts the CA in every NSS database
// of the user, optionally in the system store and Firefox's policy, and
// writes, enables and starts the systemd user unit. Everything it adds is
// written to the install record, and a second install changes nothing.
// uninstall removes what the record lists and nothing else. renew replaces
// the CA and the listener certificate and their trust entries.
//
// Each command prints one line per step and returns the process's exit
// status: 0 when everything worked, 1 when a step failed. Single-threaded.
#pragma once

#include "tools/setup/SetupContext.h"

int installCommand(const SetupContext& context, bool system);
int uninstallCommand(const SetupContext& context);
int renewCommand(const SetupContext& context);

// The per-user part of install alone, for ensure: the install folder, the
// certificate pair (kept while sound, else made anew) and the CA's trust in
// every NSS database. Programs and the unit are left alone.
int userPartsCommand(const SetupContext& context);

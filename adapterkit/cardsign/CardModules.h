// CardModules: this adapter copy's PKCS#11 modules, the ones registered with
// p11-kit (smart cards through OpenSC, software tokens such as SoftHSM2),
// loaded and initialised at the copy's first card call and finalised by the
// service's release call, so every call of a session reuses the same module
// instances and a released copy holds none. Trust-policy modules (the
// system's CA list) are left out: they hold no keys.
//
// p11-kit reads its module configuration again only when no module is loaded
// anywhere in the process, so a module registered while the service runs is
// loaded by the first copy that loads its modules after every copy that held
// some was released.
//
// The list is this copy's own (each session loads its own copy of the
// library), guarded by CardModulesLock, which a page function holds from its
// first token access to its answer. p11-kit's own registry is shared by the
// copies and has its own locks.
#pragma once

#include <p11-kit/p11-kit.h>

#include "util/Mutex.h"

extern Quillmark::Mutex CardModulesLock;

// The copy's modules as a null-terminated list, loaded and initialised on
// first use; an empty list when none could be loaded. Valid while the caller
// holds CardModulesLock.
CK_FUNCTION_LIST** cardModules() REQUIRES(CardModulesLock);

// Finalises and releases the copy's modules (closing every session this copy
// opened on them); the next call loads them again. For the release call.
void releaseCardModules() EXCLUDES(CardModulesLock);

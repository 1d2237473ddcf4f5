// CardModules: how a copy of the card adapter reaches the process's PKCS#11
// module list (CardModuleList.h). Each session loads its own copy of this
// library, so the list cannot live in a copy: it lives in the instance loaded
// from the installed file, <service folder>/VALTHERON/VALTHERONCardSignAdapter.dylib
// (the service folder found as the service finds it, from its executable),
// which a copy opens at its first card call and keeps open to the end of the
// process. A session that uses the installed file itself reaches its own
// list the same way. When the adapter runs in another program (no such file)
// or the installed file is of another layout, the copy uses the list in
// itself, which the release call finalises.
//
// A page function holds the list (CardModulesHold) from its first token
// access to its answer. A released copy holds none of the list's modules in
// use: every token session of a call is closed before the call lets go.
// Any thread.
#pragma once

#include <p11-kit/p11-kit.h>

// Holds the module list for one card call; modules() is valid while it lives.
class CardModulesHold {
public:
    CardModulesHold();
    ~CardModulesHold();
    CardModulesHold(const CardModulesHold&) = delete;
    CardModulesHold& operator=(const CardModulesHold&) = delete;

    CK_FUNCTION_LIST** modules() const { return modules_; }

private:
    CK_FUNCTION_LIST** modules_;
};

// The release call: finalises this copy's own list when it uses one; leaves
// the shared list alone.
void releaseCardModules();

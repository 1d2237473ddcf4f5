// CardSignAdapter: the card signing adapter, installed as
// VALTHERON/VALTHERONCardSignAdapter.dylib (the first row of the service's
// path table). It lists the certificates on the user's smart cards and
// software tokens and signs with their keys over PKCS#11, with GnuTLS for
// certificates, CMS and signature formats; p11-kit's module registry supplies
// the token modules (OpenSC, SoftHSM2, ...) without any configuration here.
//
// Page functions (the request's "FunctionName"; answers are JSON texts):
//   GetCertificates  certificates with a private key on the present tokens
//   Sign             a raw signature over Data or a Digest
//   SignCMS          a detached CMS SignedData over Data
//   Authenticate     a login token (web-eid:1.0) over the site and a challenge
// Each asks first whether the calling site may use the card (CardConsent.h):
// approved sites, or the user's answer in a dialog naming the site.
// Failures answer {"error": {"code", "message"}} (CardAnswer.h).
//
// Threads: the service calls callJsonMapMethod from one of its listener
// threads or, for calls a page marks for it, from the process main thread;
// never two calls at once. Every function may block for as long as a dialog
// is open (whether the site may use the card; the PIN for Sign, SignCMS and
// Authenticate),
// which is why pages send them as main-thread calls. cancelCallMethod, from
// another service thread, ends the dialog of a call whose page stopped
// asking (RunningCalls.h).
//
// State between calls: only the site question's answers (ConsentMemory.h);
// during calls, the table of running calls and their dialogs.
// Every call reads the approved sites and asks the tokens afresh, the PIN
// lives only on the stack of one call, and no token login outlives the call.
// "Allow always" writes the user's approved-sites file
// (~/.config/quillmark/sites), "Deny" the recent denials file.
// The token modules are one list for the whole process (CardModules.h),
// loaded at the first card call and reloaded when p11-kit's configuration
// changes; the release call leaves it alone. This adapter sets no
// process-wide GnuTLS callback, since each session loads its own copy of
// this library and may unload it, and it uses none of GnuTLS's PKCS#11
// functions, so GnuTLS never loads modules of its own behind the list.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "CardAnswer.h"
#include "CardModules.h"
#include "CardSigning.h"
#include "QuillmarkAdapter.h"
#include "QuillmarkGetters.h"
#include "RunningCalls.h"

namespace {

struct FunctionRow {
    const char* name;
    char* (*call)(QuillmarkJsonMap* map);
};

constexpr FunctionRow kFunctions[] = {
    {"GetCertificates", cardGetCertificates},
    {"Sign", cardSign},
    {"SignCMS", cardSignCms},
    {"Authenticate", cardAuthenticate},
};

char* copyText(const char* text) {
    const std::size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

}  // namespace

extern "C" QUILLMARK_ADAPTER_EXPORT char* callJsonMapMethod(QuillmarkJsonMap* map,
                                                            const char* functionName) {
    if (strcasecmp(functionName, "Quillmark_GetVersion") == 0) return copyText(kCardAdapterVersion);
    if (strcasecmp(functionName, "Quillmark_Release") == 0) {
        releaseCardModules();
        return copyText("0");
    }
    for (const FunctionRow& row : kFunctions) {
        if (strcasecmp(functionName, row.name) != 0) continue;
        char* session = QuillmarkKit_getJsonCharType(map, "SessionId");
        const RunningCall running(session != nullptr ? session : "");
        QuillmarkKit_wipeAndFree(session);
        return row.call(map);
    }
    CardFailure failure;
    fail(failure, CardError::BadRequest, std::string("unknown function ") + functionName);
    return errorAnswer(failure);
}

// The service's word that the page stopped asking for the session's running
// call: its dialog is ended, so the call returns as cancelled (the site
// question with USER_DENIED, the PIN with USER_CANCELLED).
extern "C" QUILLMARK_ADAPTER_EXPORT void cancelCallMethod(const char* sessionId) {
    if (sessionId != nullptr) abandonSessionCalls(sessionId);
}

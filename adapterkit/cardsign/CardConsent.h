// CardConsent: whether the site asking may use the card. Before a page
// function touches a token, the calling page's origin (the service's
// QuillmarkOrigin entry) must not be blocked (USER_DENIED at once, no dialog,
// when either approved-sites file blocks it) and must be approved: by the
// administrator's or the user's approved-sites file
// (adapterkit/sites/SiteApprovals.h), by the user's answer earlier in the
// same page visit (ConsentMemory.h), or by the
// user in pinentry's confirmation dialog, which names the site as
// DialogText.h shows sites, what it asks for and what each button grants.
// "Allow always" stores the approval in the user's file (offered only to
// https sites and to http on this machine), "Allow once" approves the session
// that asked, "Deny" (or closing the dialog) refuses it with USER_DENIED and
// is remembered for the session and, for kDenialSeconds, for the origin.
// A question closed because its page stopped waiting (RunningCalls.h) also
// gives USER_DENIED but is remembered nowhere.
// CONSENT_REQUIRED when the site cannot be asked about: no origin, an origin
// that is no web origin, no usable dialog program, or a dialog that fails;
// the dialog's failure is also a Warning line on the service's console.
//
// Reads both files afresh on every call. A file that fails its safety rule
// is ignored with a Warning line on the service's console. Called on the
// thread that runs the adapter call; may block while the dialog is open.
#pragma once

#include <string>

#include "CardAnswer.h"
#include "QuillmarkJsonMap.h"

// What a page function asks of the card, as the dialog words it.
enum class CardUse { Certificates, Sign, SignCms, Authenticate };

// True when the call's site may use the card for use; origin then receives
// its canonical origin (for the PIN dialog). False with USER_DENIED or
// CONSENT_REQUIRED in failure.
bool approveCardUse(QuillmarkJsonMap* map, CardUse use, std::string& origin, CardFailure& failure);

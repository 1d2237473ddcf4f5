// CardConsent: the site approval of the card signing adapter (contracts in
// CardConsent.h). No state of its own: the answers are kept by
// ConsentMemory.
#include "CardConsent.h"

#include "ConsentMemory.h"
#include "DialogText.h"
#include "PinEntry.h"
#include "QuillmarkAdapter.h"
#include "QuillmarkGetters.h"
#include "SiteApprovals.h"

namespace {

struct UseRow {
    CardUse use;
    const char* wants;  // completes "wants to ...", the line below the site's
};

constexpr UseRow kUses[] = {
    {CardUse::Certificates, "see the certificates on your card"},
    {CardUse::Sign, "sign with a key on your card"},
    {CardUse::SignCms, "sign a document with a key on your card"},
    {CardUse::Authenticate, "identify you with a certificate on your card"},
};

const char* wantsText(CardUse use) {
    for (const UseRow& row : kUses) {
        if (row.use == use) return row.wants;
    }
    return kUses[0].wants;
}

// The buttons: an origin whose pages travel unencrypted is never allowed
// always, since anyone on the network path could send pages as that site.
const ConfirmButtons kButtons = {"Allow always", "Allow once", "Deny"};
const ConfirmButtons kOnceButtons = {"Allow once", "", "Deny"};

std::string dialogText(const std::string& origin, CardUse use, bool offerAlways) {
    std::string text = siteBlock(origin) + "\nwants to " + wantsText(use) + ".\n\n" +
                       "Allow it only if you trust this site.\n"
                       "\u201CAllow once\u201D: for this visit of the page.\n";
    if (offerAlways) {
        text +=
            "\u201CAllow always\u201D: from now on this site may see your certificates and "
            "ask to identify you or to sign; your PIN is still asked for every login and "
            "every signature (quillmark-setup sites lists and revokes approved sites).\n";
    } else {
        text +=
            "This site can only be allowed once: it is not secure (http), so its pages travel "
            "unencrypted and anyone on the network could send pages in its name.\n";
    }
    text += "\u201CDeny\u201D: refused for this visit, and not asked again for " +
            std::to_string(kDenialSeconds) +
            " seconds (quillmark-setup sites block refuses a "
            "site for good).";
    return text;
}

// The file's approvals, or none with a Warning when it cannot be trusted.
SitesFile trustedSites(const std::string& path, SitesFileOwner owner) {
    SitesFile file = readSitesFile(path, owner);
    if (file.state == SitesFileState::Unsafe || file.state == SitesFileState::Unreadable) {
        QuillmarkKit_printWarningLine("Approved sites ignored: ", file.problem.c_str());
    }
    return file;
}

enum class Listed { Blocked, Approved, Neither };

// What the two files say of the origin: a block in either wins over an
// approval in either, so a user can block what the administrator allowed and
// the administrator can block for everyone.
Listed listedSite(const std::string& origin) {
    const SitesFile admin = trustedSites(kAdminSitesFile, SitesFileOwner::Root);
    const SitesFile user = trustedSites(userSitesFile(), SitesFileOwner::User);
    if (isSiteBlocked(admin, origin) || isSiteBlocked(user, origin)) return Listed::Blocked;
    if (isSiteApproved(admin, origin) || isSiteApproved(user, origin)) return Listed::Approved;
    return Listed::Neither;
}

// "Allow always": the approval goes into the user's file. When it cannot be
// stored the call still goes ahead, as for "Allow once".
void remember(const std::string& origin) {
    bool added = false;
    std::string error;
    const std::string path = userSitesFile();
    if (path.empty()) error = "no home folder";
    if (error.empty() && allowSite(path, origin, todayText(), &added, &error)) return;
    QuillmarkKit_printWarningLine("Site approval not stored: ", (origin + ": " + error).c_str());
}

// The origin the service gave, in canonical form; CONSENT_REQUIRED when
// there is none or it is no web origin.
bool callingOrigin(QuillmarkJsonMap* map, std::string& origin, CardFailure& failure) {
    char* given = QuillmarkKit_getJsonCharType(map, QUILLMARK_ORIGIN_KEY);
    const std::string text = given != nullptr ? given : "";
    QuillmarkKit_wipeAndFree(given);
    if (text.empty()) {
        return fail(failure, CardError::ConsentRequired,
                    "the service did not say which site is asking, so nobody can approve it: "
                    "update VALTHERONQuillmark");
    }
    if (!canonicalOrigin(text, &origin)) {
        return fail(failure, CardError::ConsentRequired,
                    "only web sites (http or https) can be approved to use the card, not " + text);
    }
    return true;
}

}  // namespace

bool approveCardUse(QuillmarkJsonMap* map, CardUse use, std::string& origin, CardFailure& failure) {
    if (!callingOrigin(map, origin, failure)) return false;
    switch (listedSite(origin)) {
        case Listed::Blocked:
            return fail(failure, CardError::UserDenied,
                        origin +
                            " is blocked from using the card; the user can lift the block "
                            "with: quillmark-setup sites revoke " +
                            origin);
        case Listed::Approved:
            return true;
        case Listed::Neither:
            break;
    }
    char* given = QuillmarkKit_getJsonCharType(map, "SessionId");
    const std::string session = given != nullptr ? given : "";
    QuillmarkKit_wipeAndFree(given);
    switch (sessionAnswer(session, origin)) {
        case SessionAnswer::Allowed:
            return true;
        case SessionAnswer::Denied:
            return fail(failure, CardError::UserDenied,
                        "the user did not allow " + origin + " to use the card on this visit");
        case SessionAnswer::None:
            break;
    }
    if (recentlyDenied(origin)) {
        rememberSessionAnswer(session, origin, SessionAnswer::Denied);
        return fail(failure, CardError::UserDenied,
                    "the user did not allow " + origin + " to use the card a moment ago");
    }
    const std::string program = findPinEntryProgram();
    const std::string unusable = unusableDialogProgram(program);
    if (!unusable.empty()) {
        return fail(failure, CardError::ConsentRequired,
                    origin + " is not approved to use the card and no dialog can ask: " +
                        reportDialogFailure(program, unusable) +
                        "; the user can approve it with: quillmark-setup sites allow " + origin);
    }
    const bool offerAlways = isTrustworthyOrigin(origin);
    std::string problem;
    switch (askConfirmation(program, dialogText(origin, use, offerAlways),
                            offerAlways ? kButtons : kOnceButtons, problem)) {
        case ConfirmResult::Ok:
            if (offerAlways) remember(origin);
            rememberSessionAnswer(session, origin, SessionAnswer::Allowed);
            return true;
        case ConfirmResult::NotOk:
            rememberSessionAnswer(session, origin, SessionAnswer::Allowed);
            return true;
        case ConfirmResult::Cancelled: {
            rememberSessionAnswer(session, origin, SessionAnswer::Denied);
            std::string error;
            if (!rememberDenial(origin, &error)) {
                QuillmarkKit_printWarningLine("Denial kept for this visit only: ", error.c_str());
            }
            return fail(failure, CardError::UserDenied,
                        "the user did not allow " + origin + " to use the card");
        }
        case ConfirmResult::Abandoned:
            // Nobody answered: nothing is remembered, so the page asks again
            // when it comes back.
            return fail(failure, CardError::UserDenied,
                        "the page stopped waiting, so the question whether " + origin +
                            " may use the card was closed unanswered");
        case ConfirmResult::Failed:
            break;
    }
    return fail(failure, CardError::ConsentRequired,
                "the dialog that asks whether " + origin +
                    " may use the card failed: " + reportDialogFailure(program, problem));
}

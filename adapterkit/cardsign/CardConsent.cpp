// CardConsent: the site approval of the card signing adapter (contracts in
// CardConsent.h). No state.
#include "CardConsent.h"

#include "PinEntry.h"
#include "QuillmarkAdapter.h"
#include "QuillmarkGetters.h"
#include "SiteApprovals.h"

namespace {

struct UseRow {
    CardUse use;
    const char* wants;  // completes "<origin> wants to ..."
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

const ConfirmButtons kButtons = {"Allow always", "Allow once", "Deny"};

std::string dialogText(const std::string& origin, CardUse use) {
    return origin + " wants to " + wantsText(use) + ".\n\n" +
           "Allow it only if you trust this site. \"Allow always\" lets it use your card from now on "
           "without asking again (quillmark-setup sites revoke " + origin + " takes that back).";
}

// The file's approvals, or none with a Warning when it cannot be trusted.
SitesFile trustedSites(const std::string& path, SitesFileOwner owner) {
    SitesFile file = readSitesFile(path, owner);
    if (file.state == SitesFileState::Unsafe || file.state == SitesFileState::Unreadable) {
        QuillmarkKit_printWarningLine("Approved sites ignored: ", file.problem.c_str());
    }
    return file;
}

bool isApproved(const std::string& origin) {
    return isSiteApproved(trustedSites(kAdminSitesFile, SitesFileOwner::Root), origin) ||
           isSiteApproved(trustedSites(userSitesFile(), SitesFileOwner::User), origin);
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
    if (isApproved(origin)) return true;
    const std::string program = findPinEntryProgram();
    if (program.empty()) {
        return fail(failure, CardError::ConsentRequired,
                    origin + " is not approved to use the card and no dialog program is there to ask: "
                             "the user can approve it with: quillmark-setup sites allow " + origin);
    }
    std::string problem;
    switch (askConfirmation(program, dialogText(origin, use), kButtons, problem)) {
        case ConfirmResult::Ok:
            remember(origin);
            return true;
        case ConfirmResult::NotOk:
            return true;
        case ConfirmResult::Cancelled:
            return fail(failure, CardError::UserDenied,
                        "the user did not allow " + origin + " to use the card");
        case ConfirmResult::Failed:
            break;
    }
    return fail(failure, CardError::ConsentRequired,
                "the dialog that asks whether " + origin + " may use the card failed: " + problem);
}

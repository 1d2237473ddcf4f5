// CardPin: the page's PIN and GnuTLS's PIN callback (contracts in CardPin.h).
// No state beyond the call's record.
#include "CardPin.h"

#include <cstring>
#include <string>

#include "DialogText.h"
#include "PinEntry.h"

namespace {

// GnuTLS turns any negative answer of the callback into a PIN error.
constexpr int kNoPin = -1;

// Hands the record's PIN to GnuTLS. The token gets it right after this, so
// the record is wiped now unless the key will ask for it once more.
int handOver(CardPin& pin, char* out, std::size_t outMax) {
    if (pin.length + 1 > outMax) {
        pin.tooLong = true;
        return kNoPin;
    }
    std::memcpy(out, pin.text, pin.length + 1);
    pin.handedOver = true;
    if (!pin.keepForKeyLogin) {
        QuillmarkKit_wipe(pin.text, sizeof pin.text);
        pin.length = 0;
    }
    return 0;
}

std::string dialogText(const CardPin& pin, const char* tokenLabel, unsigned int flags) {
    std::string text = pinRequestText(pin, tokenLabel);
    text += pin.forLogin ? "\nEnter the token's PIN to log in to this site."
                         : "\nEnter the token's PIN to sign this for the site.";
    if (flags & GNUTLS_PIN_FINAL_TRY) {
        text += "\nThis is the final try: a wrong PIN locks the token.";
    } else if (flags & GNUTLS_PIN_COUNT_LOW) {
        text += "\nOnly a few tries are left before the token locks.";
    }
    return text;
}

}  // namespace

std::string pinRequestText(const CardPin& pin, const char* tokenLabel) {
    std::string text =
        siteBlock(pin.origin) + (pin.forLogin ? "\nwants to identify you with your token \u201C"
                                              : "\nwants to sign with your token \u201C");
    text += tokenLabel != nullptr ? tokenLabel : "";
    text += "\u201D.\n";
    if (!pin.signedText.empty()) text += "\nWhat is signed: " + pin.signedText + "\n";
    return text;
}

bool readPagePin(QuillmarkJsonMap* map, CardPin& pin) {
    char* value = QuillmarkKit_getJsonCharType(map, "Pin");
    if (value == nullptr) return true;
    const std::size_t length = std::strlen(value);
    const bool fits = length > 0 && length < sizeof pin.text;
    if (fits) {
        std::memcpy(pin.text, value, length + 1);
        pin.length = length;
        pin.fromPage = true;
    }
    QuillmarkKit_wipeAndFree(value);
    return fits;
}

// attempt > 0 means the token refused the PIN given before: that is the
// answer to the page, never a second try. For a key that asks for the PIN at
// every use, the second request (context-specific) reuses the same PIN.
int cardPinCallback(void* userdata, int attempt, const char* /*tokenUrl*/, const char* tokenLabel,
                    unsigned int flags, char* out, std::size_t outMax) {
    CardPin& pin = *static_cast<CardPin*>(userdata);
    if (pin.pinPad) return kNoPin;  // the reader's keypad takes the PIN, nothing else
    if (attempt > 0 || (flags & GNUTLS_PIN_WRONG) != 0) {
        pin.refused = true;
        return kNoPin;
    }
    if (pin.length > 0) {
        const int answer = handOver(pin, out, outMax);
        if (flags & GNUTLS_PIN_CONTEXT_SPECIFIC) {
            QuillmarkKit_wipe(pin.text, sizeof pin.text);
            pin.length = 0;
        }
        return answer;
    }
    if (pin.handedOver) {
        // The PIN was handed over and wiped; a token that asks once more gets
        // neither a second dialog nor a guess.
        pin.askedAgain = true;
        return kNoPin;
    }
    const std::string program = findPinEntryProgram();
    const std::string unusable = unusableDialogProgram(program);
    if (!unusable.empty()) {
        pin.noSource = true;
        pin.problem = reportDialogFailure(program, unusable);
        return kNoPin;
    }
    std::string problem;
    switch (askPinEntry(program, dialogText(pin, tokenLabel, flags), pin.text, sizeof pin.text,
                        pin.length, problem)) {
        case PinEntryResult::Entered:
            return handOver(pin, out, outMax);
        case PinEntryResult::Cancelled:
            pin.cancelled = true;
            return kNoPin;
        case PinEntryResult::Failed:
            break;
    }
    pin.dialogFailed = true;
    pin.problem = reportDialogFailure(program, problem);
    return kNoPin;
}

// CardSigning: the page functions of the card signing adapter. Each first has
// the calling site approved (CardConsent.h), then reads its request keys
// through the service's getters (QuillmarkGetters.h) and answers a malloc
// JSON text: the result object or an error object (CardAnswer.h). Sign and
// SignCMS log in to the token for this one call only: the key handle, and
// with it the token session and its login, is released before the answer
// goes back. Owns no state; called on the thread that runs the adapter call.
#pragma once

#include "QuillmarkJsonMap.h"

// {"certificates": [{"id", "label", "token", "subject", "issuer", "serial",
// "notBefore", "notAfter", "keyType", "certificate"}]}
char* cardGetCertificates(QuillmarkJsonMap* map);
// {"signature", "scheme", "hashAlgorithm"}
char* cardSign(QuillmarkJsonMap* map);
// {"cms"}: detached CMS SignedData with the signer's certificate and the
// signing time.
char* cardSignCms(QuillmarkJsonMap* map);

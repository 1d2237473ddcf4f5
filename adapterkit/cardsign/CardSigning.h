// CardSigning: the page functions of the card signing adapter. Each first has
// the calling site approved (CardConsent.h), then reads its request keys
// through the service's getters (QuillmarkGetters.h) and answers a malloc
// JSON text: the result object or an error object (CardAnswer.h). Each
// call opens one session on each token it looks at; Sign, SignCMS and
// Authenticate log in on the certificate's session for this one call only
// and close it, and with it the login, before the answer goes back. Owns no
// state; called on the thread that runs the adapter call.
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
// {"unverifiedCertificate", "algorithm", "signature", "format", "appVersion"}:
// a login token in the published web-eid:1.0 format. The signature covers
// hash(origin) || hash(Challenge), the origin being the service's
// QuillmarkOrigin (never the page's word) and Challenge the Base64 text as
// sent; the hash is the one of the algorithm.
char* cardAuthenticate(QuillmarkJsonMap* map);

// The adapter's version: four dotted numbers, as the service's version gate
// compares them, and part of the login token's appVersion.
constexpr char kCardAdapterVersion[] = "1.2.0.0";

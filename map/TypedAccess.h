// TypedAccess: reading a parameter map's values through their value markers,
// and showing a map on the console with its secrets masked.
//
// For a key K, the entries K_QuillmarkEncryptFlag, K_QuillmarkFlag,
// K_QuillmarkSlashFlag and K_QuillmarkBase64Flag (value "true" in any case)
// say how K's value was written; only the first that is set applies, in that
// order. An encrypted value is hex AES-256-CBC under the first 32 bytes of
// Quillmark_share_secret and the parameter IV fixed at build time.
// K_QuillmarkHide masks K on the console. No marker applies to the reserved
// key QuillmarkOrigin (QUILLMARK_ORIGIN_KEY): the service writes it itself.
//
// State: none shared (a per-thread flag breaks the display loop). A map is
// used by one thread at a time; nothing here locks.
#pragma once

#include <optional>
#include <string>

#include "QuillmarkJsonMap.h"

// The value with the markers of key applied (caller frees); a marked value
// that cannot be decoded is given back as sent. Null only for null arguments
// or when memory runs out.
char* fixParameter(QuillmarkJsonMap* map, const char* key, const char* value);
// Every getter applies the value markers of the key; a missing key reads as
// null, 0 or false. The char* getter is the adapters' (a heap text the caller
// frees); the service reads texts that are no secret as a string, none for a
// missing key.
char* getQuillmarkJsonCharType(QuillmarkJsonMap* map, const char* key);
std::optional<std::string> getQuillmarkJsonText(QuillmarkJsonMap* map, const char* key);
// "true"/"false" in any case read as 1/0, otherwise the leading decimal number.
long getQuillmarkJsonLongType(QuillmarkJsonMap* map, const char* key);
int getQuillmarkJsonIntType(QuillmarkJsonMap* map, const char* key);
// Text that does not start with a number raises std::invalid_argument (and
// one out of range std::out_of_range), which is passed on to the caller.
float getQuillmarkJsonFloatType(QuillmarkJsonMap* map, const char* key);
double getQuillmarkJsonDoubleType(QuillmarkJsonMap* map, const char* key);
bool getQuillmarkJsonBoolType(QuillmarkJsonMap* map, const char* key);
bool hasQuillmarkJsonKey(QuillmarkJsonMap* map, const char* key);
// Prints every entry between a start and an end line, masking the shared
// secret, every key with a hide marker, keys that contain pin, pw or pass
// (unless they contain quillmark), and the key the request's built-in
// function name masks (session/ResultCodes.h: the "value" of a
// setQuillmarkValue request). A masked value shows as one "*" per byte.
void showQuillmarkJsonMap(QuillmarkJsonMap* map);

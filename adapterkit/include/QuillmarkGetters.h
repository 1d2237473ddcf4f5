/*
 * QuillmarkGetters.h - the service's typed getters for adapters.
 *
 * The request map an adapter receives holds every value as the page sent it,
 * with the value marker entries beside it (K_QuillmarkEncryptFlag,
 * K_QuillmarkFlag, K_QuillmarkSlashFlag, K_QuillmarkBase64Flag). These
 * functions read a value with its markers applied, exactly as the service
 * reads its own parameters: they are thin C wrappers over the service's map
 * unit, compiled from the same sources into the static library
 * quillmark_getters, which an adapter links with hidden visibility.
 * This header compiles as C (C99 or later) and as C++.
 *
 * Conventions:
 *  1. Keys are matched without regard to ASCII case. An absent key gives the
 *     default named at each function (NULL, 0 or false).
 *  2. Texts returned are NUL-terminated blocks from malloc that the caller
 *     owns. A value may be a decrypted secret (a PIN sent with the encrypted
 *     marker): release such texts with QuillmarkKit_wipeAndFree.
 *  3. Reading a value whose encrypted marker is set prints the request map on
 *     standard output first, as the service does: keys containing "pin", "pw"
 *     or "pass", the shared secret and keys marked _QuillmarkHide appear as
 *     asterisks. Nothing else is printed except failure reports and the
 *     adapter's own Warning lines (QuillmarkKit_printWarningLine).
 *  4. The functions only read the map; call them from the thread that runs
 *     the adapter call, during the call.
 */
#ifndef QUILLMARK_GETTERS_H
#define QUILLMARK_GETTERS_H

#include <stddef.h>

#include "QuillmarkJsonMap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The value of key with its markers applied, or NULL when the key is absent
 * (or on allocation failure). */
char* QuillmarkKit_getJsonCharType(QuillmarkJsonMap* map, const char* key);
/* "true"/"false" in any case give 1/0, otherwise the leading decimal number;
 * 0 when absent. */
long QuillmarkKit_getJsonLongType(QuillmarkJsonMap* map, const char* key);
int QuillmarkKit_getJsonIntType(QuillmarkJsonMap* map, const char* key);
/* The leading decimal number; 0 when absent. *valid (may be NULL) is 0 when
 * the value does not start with a number, 1 otherwise. */
double QuillmarkKit_getJsonDoubleType(QuillmarkJsonMap* map, const char* key, int* valid);
/* 1 exactly when the value is "true" in any letter case. */
int QuillmarkKit_getJsonBoolType(QuillmarkJsonMap* map, const char* key);
/* 1 when the key is present with a text or byte value (no markers applied). */
int QuillmarkKit_hasJsonKey(QuillmarkJsonMap* map, const char* key);

/* Prints a Warning line on the service's console, as the service prints its
 * own: "[VALTHERONQuillmark][Warning] " and label, then value in its printable
 * form (control characters escaped, long texts cut). The line reaches the
 * console (the service's standard output) only, not its log file. */
void QuillmarkKit_printWarningLine(const char* label, const char* value);

/* Overwrites n bytes with zeros in a way the compiler cannot drop. */
void QuillmarkKit_wipe(void* data, size_t n);
/* Wipes a text over its length and frees it; NULL is ignored. */
void QuillmarkKit_wipeAndFree(char* text);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMARK_GETTERS_H */

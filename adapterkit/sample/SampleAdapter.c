/*
 * SampleAdapter: the smallest complete adapter. It answers the service's
 * version query with "1.0.0.1", acknowledges the release call and answers
 * every other call with the name of the function it was asked for.
 *
 * Build it as a shared library named <ComName>.dylib and install it as
 * <service folder>/<LibDir>/<ComName>.dylib (see QuillmarkAdapter.h).
 * It keeps no state, so it needs no lock (the service calls one adapter
 * function at a time anyway).
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "QuillmarkAdapter.h"

static const char kVersion[] = "1.0.0.1";

/* A heap copy the service can free (answers must come from malloc). */
static char* answer(const char* text, size_t length) {
    char* copy = malloc(length + 1);
    if (copy != NULL) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

static char* answerFor(const char* functionName, size_t length) {
    if (length == strlen("Quillmark_GetVersion") &&
        strncasecmp(functionName, "Quillmark_GetVersion", length) == 0) {
        return answer(kVersion, strlen(kVersion));
    }
    if (length == strlen("Quillmark_Release") &&
        strncasecmp(functionName, "Quillmark_Release", length) == 0) {
        return answer("0", 1);
    }
    return answer(functionName, length);
}

QUILLMARK_ADAPTER_EXPORT char* callJsonMapMethod(QuillmarkJsonMap* map, const char* functionName) {
    (void)map; /* parameters would be read from the map, e.g. by binary search */
    return answerFor(functionName, strlen(functionName));
}

/* Finds the string value of "functionname" (any letter case) in a flat JSON
 * object. Good enough for the service's texts and simple pages; a real
 * adapter would use a JSON parser. */
static const char* findFunctionName(const char* json, size_t* length) {
    static const char kKey[] = "\"functionname\"";
    const size_t keyLength = sizeof kKey - 1;
    for (const char* p = json; *p != '\0'; ++p) {
        if (strncasecmp(p, kKey, keyLength) != 0) {
            continue;
        }
        p += keyLength;
        while (isspace((unsigned char)*p)) ++p;
        if (*p++ != ':') return NULL;
        while (isspace((unsigned char)*p)) ++p;
        if (*p++ != '"') return NULL;
        const char* end = strchr(p, '"');
        if (end == NULL) return NULL;
        *length = (size_t)(end - p);
        return p;
    }
    return NULL;
}

QUILLMARK_ADAPTER_EXPORT char* callMethod(const char* jsonText) {
    size_t length = 0;
    const char* name = findFunctionName(jsonText, &length);
    if (name == NULL) {
        return answer("", 0);
    }
    return answerFor(name, length);
}

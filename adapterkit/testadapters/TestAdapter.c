/*
 * TestAdapter: the adapter that the service's tests load. One source built
 * four times: with both entry points, with callJsonMapMethod only, with
 * callMethod only, and with neither (QUILLMARK_TEST_MAP / QUILLMARK_TEST_TEXT).
 *
 * Behaviour is chosen by the test through environment variables read at
 * every call:
 *   QUILLMARK_TEST_ADAPTER_VERSION  answer to "Quillmark_GetVersion"
 *                                   (default "2.1.0.5"; "NULL" answers null)
 *   QUILLMARK_TEST_ADAPTER_DELAY_MS sleep before answering a page call
 *   QUILLMARK_TEST_ADAPTER_LOG      file that receives one line per call
 *   QUILLMARK_TEST_ADAPTER_GATE     a file: the page call "WaitAtGate" does not
 *                                   return while it exists (a call that hangs
 *                                   until the test lets it go)
 * A log line is "<loaded file name>\t<kind>\t<name or JSON text>", where kind
 * is "map" or "text" for a call and "enter"/"leave" around page calls, so a
 * test sees which copy was called, with what, and in which order. The maps of
 * the service's own calls are also logged, as kind "entries" with the text
 * "key=value;" for every entry in map order.
 *
 * Page calls: "ReturnNull" answers null, "MultiLine" answers two lines,
 * "MapEntries" answers the request map's entries as above (read through the
 * C layout), any other name answers "map:<name>" (map entry point) or
 * "text:<JSON>" (text entry point).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "QuillmarkAdapter.h"

#if defined(QUILLMARK_TEST_MAP) || defined(QUILLMARK_TEST_TEXT)

static int imageMarker;

static void record(const char* kind, const char* text) {
    const char* path = getenv("QUILLMARK_TEST_ADAPTER_LOG");
    if (path == NULL || path[0] == '\0') {
        return;
    }
    Dl_info info;
    const char* image = "?";
    if (dladdr(&imageMarker, &info) != 0 && info.dli_fname != NULL) {
        image = strrchr(info.dli_fname, '/') != NULL ? strrchr(info.dli_fname, '/') + 1
                                                     : info.dli_fname;
    }
    FILE* file = fopen(path, "a");
    if (file != NULL) {
        fprintf(file, "%s\t%s\t%s\n", image, kind, text);
        fclose(file);
    }
}

static void delayPageCall(void) {
    const char* delay = getenv("QUILLMARK_TEST_ADAPTER_DELAY_MS");
    long ms = delay != NULL ? atol(delay) : 0;
    if (ms > 0) {
        struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&wait, NULL);
    }
}

static void waitAtGate(void) {
    const char* gate = getenv("QUILLMARK_TEST_ADAPTER_GATE");
    struct timespec pause = {0, 5 * 1000000L};
    while (gate != NULL && gate[0] != '\0' && access(gate, F_OK) == 0) {
        nanosleep(&pause, NULL);
    }
}

static char* copyText(const char* text) {
    size_t length = strlen(text);
    char* copy = malloc(length + 1);
    if (copy != NULL) {
        memcpy(copy, text, length + 1);
    }
    return copy;
}

static char* version(void) {
    const char* text = getenv("QUILLMARK_TEST_ADAPTER_VERSION");
    if (text == NULL) {
        text = "2.1.0.5";
    }
    return strcmp(text, "NULL") == 0 ? NULL : copyText(text);
}

static char* pageCall(const char* kind, const char* name, const char* payload) {
    record("enter", name);
    delayPageCall();
    if (strcmp(name, "WaitAtGate") == 0) {
        waitAtGate();
    }
    char* result;
    if (strcmp(name, "ReturnNull") == 0) {
        result = NULL;
    } else if (strcmp(name, "MultiLine") == 0) {
        result = copyText("line one\nline two");
    } else {
        size_t length = strlen(kind) + strlen(payload) + 2;
        result = malloc(length);
        if (result != NULL) {
            snprintf(result, length, "%s:%s", kind, payload);
        }
    }
    record("leave", name);
    return result;
}

#endif

#ifdef QUILLMARK_TEST_MAP
/* "key=value;" for every entry, in map order ("(null)" for no text). */
static char* mapEntries(const QuillmarkJsonMap* map) {
    size_t length = 1;
    for (uint64_t i = 0; i < map->count; ++i) {
        const QuillmarkJsonUnit* unit = &map->units[i];
        length += strlen(unit->key) + strlen(unit->value != NULL ? unit->value : "(null)") + 2;
    }
    char* text = malloc(length);
    if (text == NULL) {
        return NULL;
    }
    text[0] = '\0';
    for (uint64_t i = 0; i < map->count; ++i) {
        const QuillmarkJsonUnit* unit = &map->units[i];
        strcat(text, unit->key);
        strcat(text, "=");
        strcat(text, unit->value != NULL ? unit->value : "(null)");
        strcat(text, ";");
    }
    return text;
}

static void recordEntries(const QuillmarkJsonMap* map) {
    char* entries = mapEntries(map);
    record("entries", entries != NULL ? entries : "(no memory)");
    free(entries);
}

QUILLMARK_ADAPTER_EXPORT char* callJsonMapMethod(QuillmarkJsonMap* map, const char* functionName) {
    record("map", functionName);
    if (strcasecmp(functionName, "Quillmark_GetVersion") == 0) {
        recordEntries(map);
        return version();
    }
    if (strcasecmp(functionName, "Quillmark_Release") == 0) {
        recordEntries(map);
        return copyText("released");
    }
    if (strcmp(functionName, "MapEntries") == 0) {
        return mapEntries(map);
    }
    return pageCall("map", functionName, functionName);
}
#endif

#ifdef QUILLMARK_TEST_TEXT
QUILLMARK_ADAPTER_EXPORT char* callMethod(const char* jsonText) {
    record("text", jsonText);
    if (strstr(jsonText, "\"Quillmark_GetVersion\"") != NULL) {
        return version();
    }
    const char* name = strstr(jsonText, "ReturnNull") != NULL  ? "ReturnNull"
                       : strstr(jsonText, "MultiLine") != NULL ? "MultiLine"
                                                               : "page";
    return pageCall("text", name, jsonText);
}
#endif

#if !defined(QUILLMARK_TEST_MAP) && !defined(QUILLMARK_TEST_TEXT)
/* A library that exports something, but no entry point. */
QUILLMARK_ADAPTER_EXPORT int quillmarkTestNoEntryPoint(void) { return 0; }
#endif

/* An adapter for the end-to-end tests. Answers the version query with the
 * environment variable E2E_ADAPTER_VERSION (default "2.1.0.5"); any other
 * function sleeps for the request's "DelayMs", then, when the request names a
 * "GateFile", waits for as long as that file exists (a call that hangs until
 * the test lets it go), and answers
 * "<function>|main=<1 when on the process main thread, else 0>|<value of Data>". */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "QuillmarkAdapter.h"

static const char* lookup(const QuillmarkJsonMap* map, const char* key) {
    for (uint64_t i = 0; i < map->count; ++i) {
        if (map->units[i].key != NULL && strcasecmp(map->units[i].key, key) == 0) {
            return map->units[i].value;
        }
    }
    return NULL;
}

static char* copy(const char* text) {
    char* out = malloc(strlen(text) + 1);
    if (out != NULL) strcpy(out, text);
    return out;
}

char* callJsonMapMethod(QuillmarkJsonMap* map, const char* functionName) {
    if (functionName == NULL) return NULL;
    if (strcmp(functionName, "Quillmark_GetVersion") == 0) {
        const char* version = getenv("E2E_ADAPTER_VERSION");
        return copy(version != NULL ? version : "2.1.0.5");
    }
    if (strcmp(functionName, "Quillmark_Release") == 0) return copy("0");
    const char* delay = lookup(map, "DelayMs");
    if (delay != NULL) {
        long ms = atol(delay);
        struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    const char* gate = lookup(map, "GateFile");
    while (gate != NULL && access(gate, F_OK) == 0) {
        struct timespec pause = {0, 10 * 1000000L};
        nanosleep(&pause, NULL);
    }
    const char* data = lookup(map, "Data");
    int onMain = getpid() == (pid_t)syscall(SYS_gettid);
    size_t size = strlen(functionName) + (data != NULL ? strlen(data) : 0) + 32;
    char* answer = malloc(size);
    if (answer != NULL) {
        snprintf(answer, size, "%s|main=%d|%s", functionName, onMain, data != NULL ? data : "");
    }
    return answer;
}

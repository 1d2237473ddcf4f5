/* A PKCS#11 module for the tests: SoftHSM2 with the user-PIN try counter of
 * a smart card. SoftHSM2 never counts wrong PINs; this module passes every
 * call to it and adds three tries: each wrong user PIN takes one, a right one
 * gives all three back, and with none left C_Login answers CKR_PIN_LOCKED
 * without asking SoftHSM2. C_GetTokenInfo reports the count the PKCS#11 way,
 * with CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY and
 * CKF_USER_PIN_LOCKED. The real module is the file COUNTING_TOKEN_MODULE
 * names, else Debian's SoftHSM2. The counter lives as long as the process and
 * is shared by every slot; calls may come from any thread.
 *
 * Two more tokens can be played, chosen by the environment of the process
 * that loads the module:
 *   COUNTING_TOKEN_PIN_PAD=<file>  a PIN-pad reader: the token reports
 *     CKF_PROTECTED_AUTHENTICATION_PATH, C_Login takes no PIN from its caller
 *     (one that passes a PIN gets CKR_ARGUMENTS_BAD) and, after the half
 *     second the user takes to type, reads what was typed from the file: "pin:<text>" logs in with that
 *     PIN (counted as above), "cancel" answers CKR_FUNCTION_CANCELED.
 *   COUNTING_TOKEN_NO_LOGIN=1      the token does not report
 *     CKF_LOGIN_REQUIRED, as a token without private objects.
 *   COUNTING_TOKEN_PRESENT=<file>  a card in a reader: every token is in its
 *     slot only while the file exists. Without it the slot list leaves the
 *     tokens out, slot info lacks CKF_TOKEN_PRESENT, and token info, new
 *     sessions, logins and signing answer CKR_TOKEN_NOT_PRESENT or
 *     CKR_DEVICE_REMOVED, as a card pulled out of its reader does. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define CRYPTOKI_GNU 1 /* the lower-case type names */
#include <p11-kit/pkcs11.h>

#define TRIES 3

static struct ck_function_list* real;
static struct ck_function_list counting;
static int triesLeft = TRIES;
static pthread_mutex_t triesLock = PTHREAD_MUTEX_INITIALIZER;

/* What the PIN-pad's user types: the PIN into pin (capacity bytes), 1; a
 * cancel, 0. */
static int typedOnPad(const char* script, char* pin, size_t capacity) {
    char line[256] = "";
    const struct timespec typing = {0, 500 * 1000 * 1000};
    nanosleep(&typing, NULL);
    FILE* file = fopen(script, "r");
    if (file != NULL) {
        if (fgets(line, sizeof line, file) == NULL) line[0] = '\0';
        fclose(file);
    }
    line[strcspn(line, "\r\n")] = '\0';
    if (strncmp(line, "pin:", 4) != 0 || strlen(line + 4) >= capacity) return 0;
    strcpy(pin, line + 4);
    return 1;
}

static int cardOut(void);

static ck_rv_t countingLogin(ck_session_handle_t session, ck_user_type_t user, unsigned char* pin,
                             unsigned long length) {
    if (cardOut()) return CKR_DEVICE_REMOVED;
    const char* pad = getenv("COUNTING_TOKEN_PIN_PAD");
    char typed[256];
    if (pad != NULL && (user == CKU_USER || user == CKU_CONTEXT_SPECIFIC)) {
        if (pin != NULL || length != 0) return CKR_ARGUMENTS_BAD;
        if (!typedOnPad(pad, typed, sizeof typed)) return CKR_FUNCTION_CANCELED;
        pin = (unsigned char*)typed;
        length = strlen(typed);
    }
    if (user != CKU_USER) return real->C_Login(session, user, pin, length);
    pthread_mutex_lock(&triesLock);
    ck_rv_t rv = CKR_PIN_LOCKED;
    if (triesLeft > 0) {
        rv = real->C_Login(session, user, pin, length);
        if (rv == CKR_PIN_INCORRECT) {
            --triesLeft;
        } else if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
            triesLeft = TRIES;
        }
    }
    pthread_mutex_unlock(&triesLock);
    return rv;
}

static ck_rv_t countingTokenInfo(ck_slot_id_t slot, struct ck_token_info* info) {
    if (cardOut()) return CKR_TOKEN_NOT_PRESENT;
    ck_rv_t rv = real->C_GetTokenInfo(slot, info);
    if (rv != CKR_OK) return rv;
    pthread_mutex_lock(&triesLock);
    info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    if (getenv("COUNTING_TOKEN_PIN_PAD") != NULL) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    if (getenv("COUNTING_TOKEN_NO_LOGIN") != NULL) info->flags &= ~CKF_LOGIN_REQUIRED;
    if (triesLeft == 0) {
        info->flags |= CKF_USER_PIN_LOCKED;
    } else if (triesLeft == 1) {
        info->flags |= CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
    } else if (triesLeft < TRIES) {
        info->flags |= CKF_USER_PIN_COUNT_LOW;
    }
    pthread_mutex_unlock(&triesLock);
    return CKR_OK;
}

static int cardOut(void) {
    const char* card = getenv("COUNTING_TOKEN_PRESENT");
    return card != NULL && access(card, F_OK) != 0;
}

static ck_rv_t presentSlotList(unsigned char tokenPresent, ck_slot_id_t* slots,
                               unsigned long* count) {
    if (tokenPresent && cardOut()) {
        if (count == NULL) return CKR_ARGUMENTS_BAD;
        *count = 0;
        return CKR_OK;
    }
    return real->C_GetSlotList(tokenPresent, slots, count);
}

static ck_rv_t presentSlotInfo(ck_slot_id_t slot, struct ck_slot_info* info) {
    ck_rv_t rv = real->C_GetSlotInfo(slot, info);
    if (rv == CKR_OK && cardOut()) info->flags &= ~CKF_TOKEN_PRESENT;
    return rv;
}

static ck_rv_t presentOpenSession(ck_slot_id_t slot, ck_flags_t flags, void* application,
                                  ck_notify_t notify, ck_session_handle_t* session) {
    if (cardOut()) return CKR_TOKEN_NOT_PRESENT;
    return real->C_OpenSession(slot, flags, application, notify, session);
}

static ck_rv_t presentSignInit(ck_session_handle_t session, struct ck_mechanism* mechanism,
                               ck_object_handle_t key) {
    if (cardOut()) return CKR_DEVICE_REMOVED;
    return real->C_SignInit(session, mechanism, key);
}

static ck_rv_t presentSign(ck_session_handle_t session, unsigned char* data, unsigned long length,
                           unsigned char* signature, unsigned long* signatureLength) {
    if (cardOut()) return CKR_DEVICE_REMOVED;
    return real->C_Sign(session, data, length, signature, signatureLength);
}

__attribute__((visibility("default"))) ck_rv_t C_GetFunctionList(struct ck_function_list** list) {
    if (list == NULL) return CKR_ARGUMENTS_BAD;
    if (real == NULL) {
        const char* path = getenv("COUNTING_TOKEN_MODULE");
        void* library =
            dlopen(path != NULL ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
        CK_C_GetFunctionList getList =
            library != NULL ? (CK_C_GetFunctionList)dlsym(library, "C_GetFunctionList") : NULL;
        if (getList == NULL || getList(&real) != CKR_OK) return CKR_GENERAL_ERROR;
        counting = *real;
        counting.C_Login = countingLogin;
        counting.C_GetTokenInfo = countingTokenInfo;
        counting.C_GetSlotList = presentSlotList;
        counting.C_GetSlotInfo = presentSlotInfo;
        counting.C_OpenSession = presentOpenSession;
        counting.C_SignInit = presentSignInit;
        counting.C_Sign = presentSign;
    }
    *list = &counting;
    return CKR_OK;
}

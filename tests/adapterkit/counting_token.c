/* A PKCS#11 module for the tests: SoftHSM2 with the user-PIN try counter of
 * a smart card. SoftHSM2 never counts wrong PINs; this module passes every
 * call to it and adds three tries: each wrong user PIN takes one, a right one
 * gives all three back, and with none left C_Login answers CKR_PIN_LOCKED
 * without asking SoftHSM2. C_GetTokenInfo reports the count the PKCS#11 way,
 * with CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY and
 * CKF_USER_PIN_LOCKED. The real module is the file COUNTING_TOKEN_MODULE
 * names, else Debian's SoftHSM2. The counter lives as long as the process and
 * is shared by every slot; calls may come from any thread. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

#define CRYPTOKI_GNU 1 /* the lower-case type names */
#include <p11-kit/pkcs11.h>

#define TRIES 3

static struct ck_function_list *real;
static struct ck_function_list counting;
static int triesLeft = TRIES;
static pthread_mutex_t triesLock = PTHREAD_MUTEX_INITIALIZER;

static ck_rv_t countingLogin(ck_session_handle_t session, ck_user_type_t user,
                             unsigned char *pin, unsigned long length) {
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

static ck_rv_t countingTokenInfo(ck_slot_id_t slot, struct ck_token_info *info) {
    ck_rv_t rv = real->C_GetTokenInfo(slot, info);
    if (rv != CKR_OK) return rv;
    pthread_mutex_lock(&triesLock);
    info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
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

__attribute__((visibility("default"))) ck_rv_t C_GetFunctionList(struct ck_function_list **list) {
    if (list == NULL) return CKR_ARGUMENTS_BAD;
    if (real == NULL) {
        const char *path = getenv("COUNTING_TOKEN_MODULE");
        void *library = dlopen(path != NULL ? path : "/usr/lib/softhsm/libsofthsm2.so",
                               RTLD_NOW | RTLD_LOCAL);
        CK_C_GetFunctionList getList =
            library != NULL ? (CK_C_GetFunctionList)dlsym(library, "C_GetFunctionList") : NULL;
        if (getList == NULL || getList(&real) != CKR_OK) return CKR_GENERAL_ERROR;
        counting = *real;
        counting.C_Login = countingLogin;
        counting.C_GetTokenInfo = countingTokenInfo;
    }
    *list = &counting;
    return CKR_OK;
}

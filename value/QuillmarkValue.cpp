// QuillmarkValue: the channel value store. Up to 16 values that pages store
// under a channel name and read back, kept encrypted (AES-256-CBC) under a
// key and vector drawn when the process starts, readable only by origins the
// value's domain list allows (checkURL), ending after a sliding timeout.
//
// Owns value_list, QuillmarkValue_AES_Key, QuillmarkValue_AES_IV and
// keysReady, all guarded by valueLock (value/ValueLock.h), declared together
// below.
#include "value/QuillmarkValue.h"

#include <strings.h>

#include <cassert>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>

#include "crypto/AES.h"
#include "util/Clock.h"
#include "util/Console.h"
#include "util/Memory.h"
#include "util/Random.h"
#include "value/ValueLock.h"
#include "value/checkURL.h"

namespace {

const char* const kUnit = "QuillmarkValue";
constexpr int kSlotCount = 16;
constexpr std::size_t kKeySize = 32;

struct ValueSlot {
    std::optional<std::string> channel;  // as first stored; nothing marks a free slot
    std::string owner;                   // the origin that first stored the channel
    std::string domain_list;             // origins allowed to read (checkURL syntax)
    int timeout = 0;                     // minutes, renewed on each allowed read; 0: never
    std::time_t expiredTime = 0;         // refused after this second; 0 when timeout is 0
    std::string cipherText;              // empty when the value could not be encrypted
};

// The store, under valueLock (value/ValueLock.h) for every store and every
// read. The keys are written under it too: at start-up and when a store
// finds them still unset.
ValueSlot value_list[kSlotCount] GUARDED_BY(valueLock);
unsigned char QuillmarkValue_AES_Key[kKeySize] GUARDED_BY(valueLock);
// Its first 16 bytes are the initialisation vector of every encryption.
unsigned char QuillmarkValue_AES_IV[kKeySize] GUARDED_BY(valueLock);
// False until both keys came from the random source: no value is ever
// encrypted under a key that was not drawn.
bool keysReady GUARDED_BY(valueLock) = false;

// Draws both keys from the secure random source.
bool drawKeysLocked() REQUIRES(valueLock) {
    unsigned char key[kKeySize];
    unsigned char iv[kKeySize];
    const bool drawn = getSecureRandom(key, sizeof(key)) && getSecureRandom(iv, sizeof(iv));
    if (drawn) {
        std::memcpy(QuillmarkValue_AES_Key, key, sizeof(key));
        std::memcpy(QuillmarkValue_AES_IV, iv, sizeof(iv));
    } else {
        secureWipe(QuillmarkValue_AES_Key, sizeof(QuillmarkValue_AES_Key));
        secureWipe(QuillmarkValue_AES_IV, sizeof(QuillmarkValue_AES_IV));
    }
    secureWipe(key, sizeof(key));
    secureWipe(iv, sizeof(iv));
    keysReady = drawn;
    return drawn;
}

void clearSlotLocked(int slot) REQUIRES(valueLock) {
    assert(slot >= 0 && slot < kSlotCount);
    value_list[slot] = ValueSlot{};
}

int findChannelLocked(const char* channel) REQUIRES(valueLock) {
    for (int i = 0; i < kSlotCount; ++i) {
        if (value_list[i].channel && strcasecmp(value_list[i].channel->c_str(), channel) == 0) {
            return i;
        }
    }
    return -1;
}

bool isOwnedBy(const ValueSlot& entry, const char* origin) {
    return entry.channel && entry.owner == origin;
}

// Clears the slots (of owner, or of everyone for null) that expired before
// now or never expire; the highest of them, or -1.
int clearExpiredLocked(std::time_t now, const char* owner) REQUIRES(valueLock) {
    int chosen = -1;
    for (int i = 0; i < kSlotCount; ++i) {
        if (owner != nullptr && !isOwnedBy(value_list[i], owner)) continue;
        if (value_list[i].expiredTime < now) {
            clearSlotLocked(i);
            chosen = i;
        }
    }
    return chosen;
}

// Slot for a new channel of origin. An origin that holds its share of the
// channels can only reuse its own: the highest of those that expired or never
// expire. Anyone else gets the lowest free slot, else the highest of all
// slots cleared the same way. -1 when there is none.
int chooseNewSlotLocked(std::time_t now, const char* origin) REQUIRES(valueLock) {
    int held = 0;
    for (const ValueSlot& entry : value_list) held += isOwnedBy(entry, origin) ? 1 : 0;
    if (held >= kValueChannelsPerOrigin) {
        const int own = clearExpiredLocked(now, origin);
        if (own < 0) {
            printfColorWarningLine("QuillmarkValue channels of origin: ", held);
        }
        return own;
    }
    for (int i = 0; i < kSlotCount; ++i) {
        if (!value_list[i].channel) return i;
    }
    return clearExpiredLocked(now, nullptr);
}

// The origin that stored the channel may always replace it; another origin
// only when the channel's domain list allows it, as for a read.
bool mayReplaceLocked(const ValueSlot& entry, const char* origin) REQUIRES(valueLock) {
    if (isOwnedBy(entry, origin)) return true;
    setUnlockURL(entry.domain_list.c_str());
    unlock(origin);
    const bool allowed = isUrlUnlock();
    freeCheckURL();
    return allowed;
}

// The refusals of a store that need no lock: missing or oversized arguments
// (61005, with the report that says which); 0 when the store may go on.
int checkStoreArguments(const char* channel, const char* domainList, int timeout, const char* value,
                        const char* origin) {
    if (channel == nullptr) {
        reportNullParameter("channel", kUnit, __LINE__);
        return kQuillmarkMissingKey;
    }
    if (domainList == nullptr) {
        reportNullParameter("domain_list", kUnit, __LINE__);
        return kQuillmarkMissingKey;
    }
    if (value == nullptr) {
        reportNullParameter("value", kUnit, __LINE__);
        return kQuillmarkMissingKey;
    }
    if (origin == nullptr) {
        reportNullParameter("origin", kUnit, __LINE__);
        return kQuillmarkMissingKey;
    }
    if (timeout < 0) return kQuillmarkMissingKey;
    const std::size_t valueLength = std::strlen(value);
    if (valueLength > kValueMaxLength) {
        printfColorWarningLine("QuillmarkValue value too long, bytes: ",
                               std::to_string(valueLength).c_str());
        return kQuillmarkMissingKey;
    }
    const std::size_t listLength = std::strlen(domainList);
    if (listLength > kValueMaxDomainListLength) {
        printfColorWarningLine("QuillmarkValue domain list too long, bytes: ",
                               std::to_string(listLength).c_str());
        return kQuillmarkMissingKey;
    }
    return kQuillmarkResultOk;
}

std::string timeText(std::time_t value) { return std::to_string(static_cast<long long>(value)); }

// Steps of a read after the parameters were checked: find the channel, check
// the origin, apply the sliding expiry, decrypt. Answers the empty text on a
// refusal, the plain value, or nothing when it cannot be decrypted.
// The caller empties the allow-list afterwards.
std::optional<Quillmark::SecretString> readLocked(const char* channel, const char* origin)
    REQUIRES(valueLock) {
    const int slot = findChannelLocked(channel);
    if (slot < 0) {
        printfColorWarningLine("QuillmarkValue no current channel", channel);
        return Quillmark::SecretString();
    }
    assert(slot < kSlotCount);
    ValueSlot& entry = value_list[slot];

    setUnlockURL(entry.domain_list.c_str());
    unlock(origin);
    if (!isUrlUnlock()) {
        printfColorWarningLine("QuillmarkValue url check fail", origin);
        return Quillmark::SecretString();
    }

    if (entry.expiredTime != 0) {
        const std::time_t now = currentTime();
        printfColorLine("QuillmarkValue current_time: ", timeText(now).c_str());
        if (now > entry.expiredTime) {
            printfColorWarningLine("QuillmarkValue: ", "Timeout");
            printfColorWarningLine("QuillmarkValue expired_time: ",
                                   timeText(entry.expiredTime).c_str());
            return Quillmark::SecretString();
        }
        entry.expiredTime = now + static_cast<std::time_t>(entry.timeout) * 60;
        printfColorLine("QuillmarkValue update expired_time: ",
                        timeText(entry.expiredTime).c_str());
    } else {
        printfColorLine("QuillmarkValue: ", "No expired time");
    }

    // A slot whose encryption failed keeps no value: it reads as undecryptable.
    if (entry.cipherText.empty()) return std::nullopt;
    int plainLength = 0;
    return AES256_Decrypt_CBC(reinterpret_cast<const unsigned char*>(entry.cipherText.data()),
                              entry.cipherText.size(), QuillmarkValue_AES_Key,
                              QuillmarkValue_AES_IV, plainLength);
}

}  // namespace

void QuillmarkValue_init() {
    Quillmark::MutexLock hold(&valueLock);
    if (!drawKeysLocked()) {
        printfColorErrorLine("QuillmarkValue: ", "Random source unavailable");
    }
    for (int i = 0; i < kSlotCount; ++i) clearSlotLocked(i);
}

void QuillmarkValue_init(int slot) {
    if (slot < 0 || slot >= kSlotCount) return;
    Quillmark::MutexLock hold(&valueLock);
    clearSlotLocked(slot);
}

namespace {

int storeValue(const char* channel, const char* domainList, int timeout, const char* value,
               const char* origin) EXCLUDES(valueLock) {
    const int refused = checkStoreArguments(channel, domainList, timeout, value, origin);
    if (refused != kQuillmarkResultOk) return refused;
    if (timeout > kValueMaxTimeoutMinutes) {
        printfColorWarningLine("QuillmarkValue timeout cut to minutes: ", kValueMaxTimeoutMinutes);
        timeout = kValueMaxTimeoutMinutes;
    }

    // Copies are made before the table is touched, so a failure leaves it as it was.
    std::string channelCopy(channel);
    std::string listCopy(domainList);
    std::string ownerCopy(origin);

    Quillmark::MutexLock hold(&valueLock);
    // Without drawn keys nothing is stored: a value under a key of zeros
    // would be as good as plain text.
    if (!keysReady && !drawKeysLocked()) {
        printfColorWarningLine("QuillmarkValue: ", "Encrypt Error");
        return kQuillmarkValueEncryptError;
    }

    const std::time_t now = currentTime();
    int slot = findChannelLocked(channel);
    if (slot >= 0 && !mayReplaceLocked(value_list[slot], origin)) {
        printfColorWarningLine("QuillmarkValue replace refused", origin);
        return kQuillmarkOriginRefused;
    }
    if (slot < 0) slot = chooseNewSlotLocked(now, origin);
    if (slot < 0) {
        printfColorWarningLine("QuillmarkValue: ", "Full");
        return kQuillmarkValueTableFull;
    }

    assert(slot >= 0 && slot < kSlotCount);
    ValueSlot& entry = value_list[slot];
    if (!entry.channel) {
        entry.channel = std::move(channelCopy);
        entry.owner = std::move(ownerCopy);
    }
    entry.domain_list = std::move(listCopy);
    entry.timeout = timeout;
    entry.expiredTime = timeout > 0 ? now + static_cast<std::time_t>(timeout) * 60 : 0;

    // Cleared first: a store that fails from here on leaves no older value
    // readable under the new domain list.
    entry.cipherText.clear();
    std::optional<std::string> cipher =
        AES256_Encrypt_CBC(value, QuillmarkValue_AES_Key, QuillmarkValue_AES_IV);
    if (!cipher) {
        // The slot keeps its channel, list and expiry; reads of it answer nothing.
        printfColorWarningLine("QuillmarkValue: ", "Encrypt Error");
        return kQuillmarkValueEncryptError;
    }
    entry.cipherText = std::move(*cipher);
    return kQuillmarkResultOk;
}

std::optional<Quillmark::SecretString> readValue(const char* channel, const char* origin)
    EXCLUDES(valueLock) {
    if (channel == nullptr) {
        reportNullParameter("channel", kUnit, __LINE__);
        return Quillmark::SecretString();
    }
    if (origin == nullptr) {
        reportNullParameter("domain", kUnit, __LINE__);
        return Quillmark::SecretString();
    }

    Quillmark::MutexLock hold(&valueLock);
    // A list left loaded by a failed allocation decides nothing: the next
    // check loads its own first.
    std::optional<Quillmark::SecretString> answer = readLocked(channel, origin);
    freeCheckURL();
    return answer;
}

}  // namespace

// Both entry points run on request threads (a listener callback or a worker):
// a failed allocation is answered as a memory failure, never thrown on.
int QuillmarkValue_set_value(const char* channel, const char* domainList, int timeout,
                             const char* value, const char* origin) {
    try {
        return storeValue(channel, domainList, timeout, value, origin);
    } catch (const std::bad_alloc&) {
        reportMemoryFail(kUnit, __LINE__);
        return kQuillmarkValueEncryptError;
    }
}

std::optional<Quillmark::SecretString> QuillmarkValue_get_value(const char* channel,
                                                                const char* origin) {
    try {
        return readValue(channel, origin);
    } catch (const std::bad_alloc&) {
        reportMemoryFail(kUnit, __LINE__);
        return std::nullopt;
    }
}

std::optional<std::string> QuillmarkValue_slotChannel(int slot) {
    if (slot < 0 || slot >= kSlotCount) return std::nullopt;
    Quillmark::MutexLock hold(&valueLock);
    return value_list[slot].channel;
}

std::string QuillmarkValue_slotCipher(int slot) {
    if (slot < 0 || slot >= kSlotCount) return std::string();
    Quillmark::MutexLock hold(&valueLock);
    return value_list[slot].cipherText;
}

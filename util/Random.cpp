// Random: secure random bytes and session ids (contracts in util/Random.h).
#include "util/Random.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "util/Console.h"
#include "util/FileIO.h"
#include "util/Memory.h"
#include "util/Text.h"

bool getSecureRandom(void* buffer, std::size_t count) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (buffer == nullptr && count > 0) {
        close(fd);
        return false;
    }
    // Read into a scratch block so that a short read leaves the buffer as it was.
    auto scratch = Quillmark::make_c_unique<unsigned char>(count > 0 ? count : 1);
    const bool ok = scratch && readFull(fd, scratch.get(), count) == count;
    close(fd);
    if (ok && count > 0) std::memcpy(buffer, scratch.get(), count);
    if (scratch) secureWipe(scratch.get(), count);
    return ok;
}

int sessionIdCharacterIndex(unsigned char byte) {
    constexpr int kUsable = 256 / kSessionIdAlphabetSize * kSessionIdAlphabetSize;
    static_assert(kUsable == 252, "seven bytes for each of the 36 characters");
    return byte < kUsable ? byte % kSessionIdAlphabetSize : -1;
}

std::optional<std::string> genUUID() {
    constexpr std::size_t kIdCharacters = 8;
    std::string id;
    // A byte is dropped with probability 4/256, so one batch nearly always
    // suffices; the bound only keeps a broken source from looping forever.
    for (int batch = 0; batch < 16 && id.size() < kIdCharacters; ++batch) {
        unsigned char bytes[16];
        // Session ids guard sessions: without real random bytes there is none.
        if (!getSecureRandom(bytes, sizeof(bytes))) break;
        for (std::size_t i = 0; i < sizeof(bytes) && id.size() < kIdCharacters; ++i) {
            const int index = sessionIdCharacterIndex(bytes[i]);
            if (index >= 0) id += kSessionIdAlphabet[index];
        }
        secureWipe(bytes, sizeof(bytes));
    }
    if (id.size() < kIdCharacters) {
        secureWipe(&id[0], id.size());
        printfColorErrorLine("genUUID: ", "Random source unavailable");
        return std::nullopt;
    }
    return id + "_SID";
}

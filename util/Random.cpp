// Random: secure random bytes and session ids (contracts in util/Random.h).
#include "util/Random.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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

char* genUUID() {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char bytes[8];
    // Session ids guard sessions: without real random bytes there is none.
    if (!getSecureRandom(bytes, sizeof(bytes))) {
        printfColorErrorLine("genUUID: ", "Random source unavailable");
        return nullptr;
    }
    char characters[9];
    for (std::size_t i = 0; i < sizeof(bytes); ++i) characters[i] = alphabet[bytes[i] % 36];
    characters[8] = '\0';
    char id[16];
    std::snprintf(id, sizeof(id), "%s_SID", characters);
    char* result = newMem(id);
    if (result == nullptr) reportToolMemoryFail(__LINE__);
    return result;
}

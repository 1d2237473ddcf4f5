// FileIO: the read and write loops of the service (contracts in util/FileIO.h).
#include "util/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <cstdlib>

std::size_t readFull(int fd, void* buffer, std::size_t count, bool* failed) {
    auto* at = static_cast<unsigned char*>(buffer);
    std::size_t have = 0;
    bool error = false;
    while (have < count) {
        const ssize_t n = read(fd, at + have, count - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = true;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (failed != nullptr) *failed = error;
    return have;
}

bool writeFull(int fd, const void* data, std::size_t count) {
    const auto* at = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = write(fd, at + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // No progress and no error: treat as an I/O failure rather than spin.
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readWholeFile(const std::string& path, std::string* out, int openFlags) {
    out->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags);
    if (fd < 0) return false;
    char piece[8192];
    bool failed = false;
    for (;;) {
        const std::size_t n = readFull(fd, piece, sizeof piece, &failed);
        out->append(piece, n);
        if (failed || n < sizeof piece) break;
    }
    const int error = errno;
    close(fd);
    errno = error;
    return !failed;
}

bool replaceWholeFile(const char* path, const void* data, std::size_t count, mode_t mode) {
    std::string temporary = std::string(path) + ".new-XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = writeFull(fd, data, count) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    int failure = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && rename(temporary.c_str(), path) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        errno = failure;
    }
    return ok;
}

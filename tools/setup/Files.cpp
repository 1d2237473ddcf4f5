// Files: atomic replacement, copies that skip equal files, folder records.
#include "tools/setup/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/FileIO.h"

namespace {

// Reads errno, so it has to run straight after the call that failed, before another library call
// can overwrite the value.
std::string errnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// lstat looks at path itself, so a symbolic link fails S_ISREG and never matches. The mask 07777
// takes in the set-ID and sticky bits too: a file at 04755 does not pass for 0755.
bool hasMode(const std::string& path, mode_t mode) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           (status.st_mode & 07777) == mode;
}

}  // namespace

std::string configHome(const std::string& home) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    return home + "/.config";
}

bool replaceFile(const std::string& path, const void* data, std::size_t size, mode_t mode,
                 std::string* error) {
    if (replaceWholeFile(path.c_str(), data, size, mode)) return true;
    *error = errnoText("cannot replace", path);
    return false;
}

// changed is set before the write or the chmod is tried, so it means something only when the
// function returns true. A file that cannot be read counts as different and goes on to
// replaceFile.
bool replaceFileIfDifferent(const std::string& path, const std::string& text, mode_t mode,
                            bool* changed, std::string* error) {
    *changed = false;
    std::string current;
    if (readWholeFile(path, &current) && current == text) {
        if (hasMode(path, mode)) return true;
        *changed = true;
        if (chmod(path.c_str(), mode) == 0) return true;
        *error = errnoText("cannot change the mode of", path);
        return false;
    }
    *changed = true;
    return replaceFile(path, text.data(), text.size(), mode, error);
}

// The target gets the mode passed in, not the source's. When the source cannot be read, the target
// stays as it is.
bool copyFileIfDifferent(const std::string& source, const std::string& target, mode_t mode,
                         bool* changed, std::string* error) {
    std::string content;
    if (!readWholeFile(source, &content)) {
        *changed = false;
        *error = errnoText("cannot read", source);
        return false;
    }
    return replaceFileIfDifferent(target, content, mode, changed, error);
}

// Tries mkdir on each leading part of path, from the top down. For "/a/b" position goes 1, 3, 5
// and the folders tried are "/a" and "/a/b". After a failure the folders already made stay, and
// created lists them.
bool makeFolders(const std::string& path, mode_t mode, std::vector<std::string>* created,
                 std::string* error) {
    if (path.empty() || path[0] != '/') {
        *error = "not an absolute path: " + path;
        return false;
    }
    std::size_t position = 1;
    while (position <= path.size()) {
        std::size_t end = path.find('/', position);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(0, end);
        // Nothing lies between two slashes or after a trailing one, so "/a//b/" leads to the same
        // two folders as "/a/b".
        if (end > position) {
            if (mkdir(folder.c_str(), mode) == 0) {
                // mkdir applies the umask; the installer's folders get exactly mode.
                chmod(folder.c_str(), mode);
                if (created != nullptr) created->push_back(folder);
            } else if (errno != EEXIST || !isFolder(folder)) {
                *error = errnoText("cannot create the folder", folder);
                return false;
            }
        }
        position = end + 1;
    }
    return true;
}

void removeEmptyFolders(const std::vector<std::string>& created) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) rmdir(it->c_str());
}

bool removeFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

int openPrivateFolder(const std::string& path, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ELOOP || errno == ENOTDIR ? path + " is a symbolic link or not a folder"
                                                    : errnoText("cannot open", path);
        return -1;
    }
    struct stat status;
    const char* why = nullptr;
    if (fstat(fd, &status) != 0) {
        why = "cannot be read";
    } else if (status.st_uid != geteuid()) {
        why = "is owned by another user";
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "is writable by group or others";
    }
    // From here the caller owns the descriptor and has to close it; a refused folder is closed
    // below instead.
    if (why == nullptr) return fd;
    close(fd);
    *error = path + " " + why;
    return -1;
}

bool removeFileAt(int folder, const std::string& relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = relative.find('/', start);
        std::string part =
            relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The whole name is split and checked before any folder is opened, so "", "/x", "a//b" and
        // "a/../b" are refused with nothing touched.
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    int current = folder;
    bool gone = true;
    for (std::size_t i = 0; i + 1 < parts.size() && gone; ++i) {
        int next =
            openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A missing folder holds nothing; a link or a file in its place is not ours.
        gone = next < 0 && errno == ENOENT;
        // folder belongs to the caller and stays open; only descriptors opened here are closed.
        // errno was read above because close may change it.
        if (current != folder) close(current);
        current = next;
        if (next < 0) return gone;
    }
    // With flag 0 unlinkat removes a file or a link but refuses a folder.
    gone = unlinkat(current, parts.back().c_str(), 0) == 0 || errno == ENOENT;
    if (current != folder) close(current);
    return gone;
}

bool isPlainAbsolutePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    std::size_t start = 1;
    for (;;) {
        std::size_t end = path.find('/', start);
        std::string part =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Only "/" itself may end in an empty part. "/a/" and "/a//b" both yield one and are
        // refused.
        if (part.empty() || part == "." || part == "..") return path == "/";
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

bool isWithin(const std::string& path, const std::string& folder) {
    if (!isPlainAbsolutePath(path) || !isPlainAbsolutePath(folder)) return false;
    // The character after the shared prefix has to be a slash: "/a/bc" starts with "/a/b" but is
    // not within it, while "/a/b/c" is. The root needs its own case, because its slash is already
    // part of the prefix.
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            (folder == "/" || path[folder.size()] == '/'));
}

bool jsonWithinLimits(const std::string& text, std::string* reason) {
    if (text.size() > kJsonMaxBytes) {
        *reason = "is larger than " + std::to_string(kJsonMaxBytes) + " bytes";
        return false;
    }
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // The escaped character is skipped, so an escaped quote does not end the string
                // and a bracket after it is still not counted.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 64 the 64th open bracket still passes and the 65th is refused.
            if (++depth > kJsonMaxDepth) {
                *reason = "is nested deeper than " + std::to_string(kJsonMaxDepth) + " levels";
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// stat follows symbolic links, so a link to a regular file counts as a file here, unlike in
// hasMode.
bool isFile(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isFolder(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// "/x" gives "/", and a bare "x" gives "." for the current folder.
std::string folderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string shellQuoted(const std::string& text) {
    // Empty text must be quoted as well, or the argument would vanish from the pasted command.
    bool plain = !text.empty();
    for (char c : text) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("/._-+@:,", c) != nullptr;
        if (!safe) plain = false;
    }
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so the string is closed, an
            // escaped quote added and the string opened again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

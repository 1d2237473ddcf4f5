// A private temporary folder for one test, and the removal of a folder tree,
// without a shell. The only temporary-folder helper of the test suites.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

// Removes path and everything below it. Folders a test left without write
// or search permission are opened up first; links are removed, never followed.
inline void removeTree(const std::string& path) {
    namespace fs = std::filesystem;
    if (path.empty()) return;
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(path, ignored))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (auto it = fs::recursive_directory_iterator(path, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
    }
    fs::remove_all(path, ignored);
}

// A fresh folder "/tmp/<prefix>-XXXXXX" (mode 0700), removed with all it
// holds at the end of its scope. Prefixes carry no ".": the log writer looks
// for the last "." in a whole path.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "quillmark-test") {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        const char* made = mkdtemp(&pattern[0]);
        path_ = made != nullptr ? made : "";
    }
    ~TempFolder() { removeTree(path_); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Names of the entries, without "." and "..".
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
            result.push_back(entry.path().filename().string());
        }
        return result;
    }

private:
    std::string path_;
};

}  // namespace testsupport

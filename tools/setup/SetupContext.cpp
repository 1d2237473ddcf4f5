// SetupContext: user, folders and file names. See SetupContext.h.
#include "tools/setup/SetupContext.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "host/Listeners.h"
#include "tools/setup/Files.h"
#include "tools/setup/UserUnit.h"
#include "util/ServiceIdentity.h"

namespace {

// Fills a SetupContext in steps that build on each other: user and home, host name, the running
// program's path, then the install folder, which may depend on both the home and that path. A
// failed step returns false with a reason and leaves the context partly filled, so callers may use
// it only after true. Folders lose their trailing slashes here so that names can be joined with
// one "/", while "/" itself stays.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string SetupContext::executable() const { return inPrograms(kProcessName); }

std::string installedUnitPath(const SetupContext& context) {
    return context.packaged ? kPackagedUnitFile : unitPath(context.home);
}

bool resolveContext(const std::string& prefix, SetupContext* out, std::string* error) {
    struct passwd* account = getpwuid(geteuid());
    out->user = account != nullptr ? account->pw_name : std::to_string(geteuid());
    const char* home = std::getenv("HOME");
    // An unset or relative HOME falls back to the account's folder, which must be absolute as
    // well.
    if (home == nullptr || home[0] != '/') {
        if (account == nullptr || account->pw_dir == nullptr || account->pw_dir[0] != '/') {
            *error = "no home folder: set HOME";
            return false;
        }
        home = account->pw_dir;
    }
    out->home = withoutTrailingSlashes(home);

    // The zeroed buffer and the size less one keep the name terminated even when it is cut.
    char hostName[HOST_NAME_MAX + 1] = "";
    gethostname(hostName, sizeof hostName - 1);
    out->host = hostName[0] != '\0' ? hostName : "localhost";

    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        *error = "cannot find the running program";
        return false;
    }
    self[length] = '\0';
    out->toolPath = self;
    out->toolFolder = folderOf(self);

    std::string chosen = prefix;
    // The order decides: an explicit prefix wins, then a record beside the tool, then the packaged
    // layout, then the default under the home folder.
    if (chosen.empty() && isFile(out->toolFolder + "/" + kRecordFile)) {
        chosen = out->toolFolder;
    } else if (chosen.empty() && out->toolPath == kPackagedTool &&
               isFile(std::string(kPackagedProgramFolder) + "/" + kProcessName)) {
        chosen = out->home + "/" + kPackagedStateFolder;
        out->packaged = true;
    } else if (chosen.empty()) {
        chosen = out->home + "/.local/lib/quillmark";
    }
    if (chosen[0] != '/') {
        char current[PATH_MAX];
        if (getcwd(current, sizeof current) == nullptr) {
            *error = "cannot read the current folder";
            return false;
        }
        chosen = std::string(current) + "/" + chosen;
    }
    // The cast keeps UTF-8 bytes from 0x80 up from counting as negative, and so as control
    // characters, where char is signed.
    for (char c : chosen) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            *error = "the install folder must not contain control characters";
            return false;
        }
    }
    out->prefix = withoutTrailingSlashes(chosen);
    out->programFolder = out->packaged ? kPackagedProgramFolder : out->prefix;

    return true;
}

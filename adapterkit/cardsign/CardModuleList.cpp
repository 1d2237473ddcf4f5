// CardModuleList: the process's card module list and its reload rule
// (contracts in CardModuleList.h). Owns ListModules and ListStamp.
#include "CardModuleList.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "QuillmarkAdapter.h"
#include "QuillmarkGetters.h"

Quillmark::SharedMutex ModuleListLock;
CK_FUNCTION_LIST** ListModules = nullptr;
std::string ListStamp;

namespace {

CK_FUNCTION_LIST* NoModules[] = {nullptr};

void releaseModule(void* module) { p11_kit_module_release(static_cast<CK_FUNCTION_LIST*>(module)); }

// The folder of the user's p11-kit configuration, found as p11-kit finds it:
// $XDG_CONFIG_HOME/pkcs11, else ~/.config/pkcs11 by $HOME or the password
// database.
std::string userConfigFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] != '\0') return std::string(config) + "/pkcs11";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/pkcs11";
    const struct passwd* user = getpwuid(getuid());
    return user != nullptr ? std::string(user->pw_dir) + "/.config/pkcs11" : std::string();
}

void stampFile(const std::string& path, std::string& stamp) {
    struct stat status;
    stamp += path;
    if (stat(path.c_str(), &status) != 0) {
        stamp += " -\n";
        return;
    }
    stamp += ' ' + std::to_string(status.st_ino) + ' ' + std::to_string(status.st_size) + ' ' +
             std::to_string(status.st_mtim.tv_sec) + '.' + std::to_string(status.st_mtim.tv_nsec) +
             '\n';
}

// The folder itself and each of its entries, in name order.
void stampFolder(const std::string& path, std::string& stamp) {
    stampFile(path, stamp);
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) return;
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) stampFile(path + "/" + name, stamp);
}

// Loads and initialises the registered modules, trust-policy modules left
// out. A module that fails to start is dropped and released; the others stay
// usable.
CK_FUNCTION_LIST** loadModules() {
    CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, 0);
    if (modules == nullptr) return NoModules;
    std::size_t kept = 0;
    for (std::size_t i = 0; modules[i] != nullptr; ++i) {
        if (p11_kit_module_get_flags(modules[i]) & P11_KIT_MODULE_TRUSTED) {
            p11_kit_module_release(modules[i]);
        } else {
            modules[kept++] = modules[i];
        }
    }
    modules[kept] = nullptr;
    p11_kit_modules_initialize(modules, releaseModule);
    return modules;
}

void finalizeModules() REQUIRES(ModuleListLock) {
    if (ListModules != nullptr && ListModules != NoModules) {
        p11_kit_modules_finalize_and_release(ListModules);
    }
    ListModules = nullptr;
}

// Makes the list match the configuration stamp now, when no running call
// stands in the way (the rule in CardModuleList.h).
void refreshModuleList(const std::string& now, bool newSession) EXCLUDES(ModuleListLock) {
    bool loaded = false;
    ModuleListLock.lockShared();
    loaded = ListModules != nullptr;
    const bool current = loaded && ListStamp == now;
    ModuleListLock.unlockShared();
    if (current) return;
    if (loaded) {
        // A running call holds the list, maybe with a dialog open for
        // minutes: a page must not wait for another page's dialog.
        const auto wait = newSession ? kNewSessionWait : std::chrono::milliseconds(0);
        if (!ModuleListLock.tryLockFor(wait)) {
            QuillmarkKit_printWarningLine("Card modules not reloaded yet: ",
                                          "a card call of another session is running");
            return;
        }
    } else {
        // Nobody holds a list that was never loaded, except another first
        // load.
        ModuleListLock.lock();
    }
    if (ListModules == nullptr || ListStamp != now) {
        finalizeModules();
        // The stamp is taken before the load, so a change during it shows at
        // the next call.
        ListModules = loadModules();
        ListStamp = now;
    }
    ModuleListLock.unlock();
}

CK_FUNCTION_LIST** enterEntry(bool newSession) NO_THREAD_SAFETY_ANALYSIS {
    return enterModuleList(newSession);
}
void leaveEntry() NO_THREAD_SAFETY_ANALYSIS { leaveModuleList(); }

}  // namespace

std::string moduleConfigurationStamp() {
    std::string stamp;
    stampFile(QUILLMARK_P11_SYSTEM_CONFIG "/pkcs11.conf", stamp);
    stampFolder(QUILLMARK_P11_SYSTEM_CONFIG "/modules", stamp);
    stampFolder(QUILLMARK_P11_PACKAGE_MODULES, stamp);
    const std::string user = userConfigFolder();
    if (!user.empty()) {
        stampFile(user + "/pkcs11.conf", stamp);
        stampFolder(user + "/modules", stamp);
    }
    return stamp;
}

CK_FUNCTION_LIST** enterModuleList(bool newSession) {
    refreshModuleList(moduleConfigurationStamp(), newSession);
    ModuleListLock.lockShared();
    // Only dropModuleList empties a loaded list, and only for a list no other
    // call uses.
    if (ListModules == nullptr) return NoModules;
    return ListModules;
}

void leaveModuleList() { ModuleListLock.unlockShared(); }

void dropModuleList() {
    ModuleListLock.lock();
    finalizeModules();
    ListStamp.clear();
    ModuleListLock.unlock();
}

extern "C" QUILLMARK_ADAPTER_EXPORT const CardModuleListEntry QUILLMARK_CARD_MODULE_LIST = {
    enterEntry, leaveEntry, dropModuleList};

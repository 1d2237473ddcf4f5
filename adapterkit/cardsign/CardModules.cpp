// CardModules: a copy's way to the process's module list (contracts in
// CardModules.h). Owns the copy's choice of list, made once.
#include "CardModules.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "CardModuleList.h"
#include "QuillmarkGetters.h"
#include "util/Folders.h"
#include "util/Memory.h"

namespace {

// The installed file under its path-table name, beside the service.
constexpr const char* kInstalledAdapter = "/VALTHERON/VALTHERONCardSignAdapter.dylib";

std::once_flag ListFound;
const CardModuleListEntry* ListEntry = nullptr;  // written once, under ListFound
// Set when the copy chose the list in itself; never set before its first
// card call.
std::atomic<bool> OwnList{false};
// Cleared by the copy's first card call, the first of its session.
std::atomic<bool> FirstCall{true};

// The entry of the instance loaded from the installed file; null when that
// file cannot be loaded or offers no entry of this layout.
const CardModuleListEntry* installedEntry() {
    const std::optional<std::string> folder = getExecutePath();
    if (!folder) return nullptr;
    const std::string path = *folder + kInstalledAdapter;
    // Never closed: the list lives until the process ends, whichever copies
    // come and go.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        const char* error = dlerror();
        QuillmarkKit_printWarningLine("Card module list of this copy only: ",
                                      error != nullptr ? error : path.c_str());
        return nullptr;
    }
    void* entry = dlsym(library, QUILLMARK_NAME_OF(QUILLMARK_CARD_MODULE_LIST));
    if (entry == nullptr) {
        QuillmarkKit_printWarningLine("Card module list of this copy only: ",
                                      "the installed adapter is of another version");
    }
    return static_cast<const CardModuleListEntry*>(entry);
}

const CardModuleListEntry& moduleList() {
    std::call_once(ListFound, [] {
        ListEntry = installedEntry();
        if (ListEntry == nullptr) {
            ListEntry = &QUILLMARK_CARD_MODULE_LIST;
            OwnList = true;
        }
    });
    return *ListEntry;
}

}  // namespace

CardModulesHold::CardModulesHold() : modules_(moduleList().enter(FirstCall.exchange(false))) {}

CardModulesHold::~CardModulesHold() { moduleList().leave(); }

void releaseCardModules() {
    if (OwnList.load()) QUILLMARK_CARD_MODULE_LIST.drop();
}

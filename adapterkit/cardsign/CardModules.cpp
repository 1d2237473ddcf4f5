// CardModules: the copy's PKCS#11 module list (contracts in CardModules.h).
// Owns LoadedModules below.
#include "CardModules.h"

namespace {

// Null until the first card call loads the modules, and again after the
// release call.
CK_FUNCTION_LIST** LoadedModules GUARDED_BY(CardModulesLock) = nullptr;

CK_FUNCTION_LIST* NoModules[] = {nullptr};

void releaseModule(void* module) { p11_kit_module_release(static_cast<CK_FUNCTION_LIST*>(module)); }

}  // namespace

Quillmark::Mutex CardModulesLock;

CK_FUNCTION_LIST** cardModules() {
    if (LoadedModules != nullptr) return LoadedModules;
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
    // A module that fails to start is dropped from the list and released;
    // the others stay usable.
    p11_kit_modules_initialize(modules, releaseModule);
    LoadedModules = modules;
    return LoadedModules;
}

void releaseCardModules() {
    Quillmark::MutexLock hold(&CardModulesLock);
    if (LoadedModules == nullptr) return;
    p11_kit_modules_finalize_and_release(LoadedModules);
    LoadedModules = nullptr;
}

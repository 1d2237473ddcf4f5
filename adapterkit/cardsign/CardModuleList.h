// CardModuleList: the process's one list of PKCS#11 modules for the card
// adapter (the modules registered with p11-kit, less its trust-policy modules,
// which hold no keys), shared by every copy of the adapter the service loads,
// with the rule that reloads it when p11-kit's configuration changes.
//
// Why one list: p11-kit (one instance per process) reads its module
// configuration again only when no module is loaded anywhere in the process.
// Were each copy to keep its own list, a module registered while any session
// held one would stay unseen until every such session was gone. The list
// lives in the adapter instance loaded from the installed file (CardModules.h
// says how a copy reaches it) and stays until the process ends or a reload
// replaces it.
//
// Table: ListModules (null until the first load), ListStamp (p11-kit's
// configuration files and folders as they were when the list was loaded).
// Lock: ModuleListLock, a reader-writer lock.
// Rule:
//  - A token call holds the lock shared from its first token access to its
//    answer, which may be minutes while a PIN dialog is open; the list never
//    changes while any call holds it (finalising a module under a running call
//    would pull its sessions away).
//  - Before it takes the lock shared, a call compares the configuration with
//    ListStamp (a few stat calls). When they differ, it takes the lock
//    exclusively if no call holds it, finalises the list (so p11-kit forgets
//    its configuration) and loads it again. A session's first call waits up to
//    kNewSessionWait for running calls to end (a listing or a signature
//    without a dialog ends well within it); any other call does not wait.
//    A call that finds calls running past that goes on with the loaded list,
//    and the next call that finds none running reloads.
// Any thread may call enterModuleList/leaveModuleList.
#pragma once

#include <p11-kit/p11-kit.h>

#include <chrono>
#include <string>

#include "util/Mutex.h"

extern Quillmark::SharedMutex ModuleListLock;
extern CK_FUNCTION_LIST** ListModules GUARDED_BY(ModuleListLock);
extern std::string ListStamp GUARDED_BY(ModuleListLock);

constexpr std::chrono::milliseconds kNewSessionWait{1000};

// p11-kit's module configuration as a text that changes whenever a file or
// folder p11-kit reads it from is added, removed, renamed or written.
std::string moduleConfigurationStamp();

// Reloads the list first when the rule above allows, then takes the lock
// shared and returns the null-terminated list (empty when no module could be
// loaded), valid until leaveModuleList.
CK_FUNCTION_LIST** enterModuleList(bool newSession) ACQUIRE_SHARED(ModuleListLock);
void leaveModuleList() RELEASE_SHARED(ModuleListLock);
// Finalises and releases the list; the next call loads it again. Only for a
// list that no other copy uses (CardModules.h).
void dropModuleList() EXCLUDES(ModuleListLock);

// What the instance holding the list hands to the copies: its functions
// above. The name carries the layout's version, so a copy of another layout
// (an adapter replaced while the service runs) finds none and keeps its own.
struct CardModuleListEntry {
    CK_FUNCTION_LIST** (*enter)(bool newSession);
    void (*leave)();
    void (*drop)();
};
#define QUILLMARK_CARD_MODULE_LIST quillmarkCardModuleList1
#define QUILLMARK_NAME_TEXT(name) #name
#define QUILLMARK_NAME_OF(name) QUILLMARK_NAME_TEXT(name)
extern "C" const CardModuleListEntry QUILLMARK_CARD_MODULE_LIST;

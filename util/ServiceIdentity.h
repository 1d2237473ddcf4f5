// ServiceIdentity: the service's fixed identity, one place for each fact:
// the process name (which also names the copy folder "/tmp/<name>" and the
// log INI), the edition prefix, and the service version that start-up prints
// and the dispatcher answers to pages. Header only; no state.
#pragma once

constexpr const char* kProcessName = "VALTHERONQuillmark";
constexpr const char* kEditionPrefix = "VALTHERON";
// "Quillmark Version: " at start-up, "ServerVersion" in answers, and what a
// page's "minServerVersion" is checked against.
constexpr const char* kQuillmarkServerVersion = "1.3.23.1214";

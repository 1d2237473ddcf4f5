// AdapterProbe: loads an installed adapter the way the service does (dlopen,
// the entry points, the version query "Quillmark_GetVersion", the release
// call, dlclose) and says what the service would make of it. The adapter
// runs in a child process, so that one that crashes or prints cannot take the
// doctor with it. Keeps no state; single-threaded callers.
#pragma once

#include <string>

struct AdapterProbe {
    bool ok = false;
    std::string detail;  // "version 1.0.0.1", or what is wrong
};

AdapterProbe probeAdapter(const std::string& path);

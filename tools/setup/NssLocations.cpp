// NssLocations: browser database folders. See NssLocations.h.
#include "tools/setup/NssLocations.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "tools/setup/Files.h"

namespace {

// A Chromium-family browser and the folders its builds keep a database in,
// relative to the home folder. Chromium keeps it in ~/.pki/nssdb or, since
// it follows the XDG layout, ~/.local/share/pki/nssdb; a snap's home is
// ~/snap/<name>/current and a Flatpak's ~/.var/app/<id> (its XDG data folder
// there is "data").
struct ChromiumBuild {
    const char* owner;
    const char* base;  // "" for the native build
};
constexpr ChromiumBuild kChromiumBuilds[] = {
    {"Chromium", ""},
    {"Chromium (snap)", "snap/chromium/current/"},
    {"Chromium (Flatpak)", ".var/app/org.chromium.Chromium/"},
    {"Google Chrome (Flatpak)", ".var/app/com.google.Chrome/"},
    {"Brave (Flatpak)", ".var/app/com.brave.Browser/"},
    {"Microsoft Edge (Flatpak)", ".var/app/com.microsoft.Edge/"},
    {"Vivaldi (Flatpak)", ".var/app/com.vivaldi.Vivaldi/"},
};

// Firefox roots (the folder holding profiles.ini and, usually, the profiles),
// relative to the home folder; the XDG root under the config folder is added
// separately since $XDG_CONFIG_HOME moves it.
struct FirefoxRoot {
    const char* owner;
    const char* root;
};
constexpr FirefoxRoot kFirefoxRoots[] = {
    {"Firefox profile", ".mozilla/firefox"},
    {"Firefox (snap) profile", "snap/firefox/common/.mozilla/firefox"},
    {"Firefox (Flatpak) profile", ".var/app/org.mozilla.firefox/.mozilla/firefox"},
    {"Firefox (Flatpak) profile", ".var/app/org.mozilla.firefox/config/mozilla/firefox"},
};

// The folders directly under root, sorted.
std::vector<std::string> subfolders(const std::string& root) {
    std::vector<std::string> folders;
    DIR* directory = opendir(root.c_str());
    if (directory == nullptr) return folders;
    for (struct dirent* entry = readdir(directory); entry != nullptr; entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string folder = root + "/" + name;
        if (isFolder(folder)) folders.push_back(folder);
    }
    closedir(directory);
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::string trimmed(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// An absolute path without "." and ".." parts and repeated or trailing
// slashes, worked out from the text alone: a link (a snap's "current") stays
// as the user sees it.
std::string lexicallyNormal(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::string normal;
    for (const std::string& part : parts) normal += "/" + part;
    return normal.empty() ? "/" : normal;
}

void addLocation(std::vector<NssLocation>* found, const std::string& folder,
                 const std::string& owner) {
    const std::string clean = lexicallyNormal(folder);
    for (const NssLocation& known : *found) {
        if (known.folder == clean) return;
    }
    found->push_back({clean, owner});
}

void addFirefoxRoot(std::vector<NssLocation>* found, const std::string& root,
                    const std::string& owner) {
    for (const std::string& folder : subfolders(root)) addLocation(found, folder, owner);
    std::string ini;
    if (!readWholeFile(root + "/profiles.ini", &ini)) return;
    for (const std::string& folder : profilesIniFolders(root, ini))
        addLocation(found, folder, owner);
}

}  // namespace

std::vector<std::string> profilesIniFolders(const std::string& root, const std::string& text) {
    std::vector<std::string> folders;
    bool inProfile = false;
    std::string path;
    bool relative = true;
    auto close = [&]() {
        if (inProfile && !path.empty())
            folders.push_back(relative && path[0] != '/' ? root + "/" + path : path);
        path.clear();
        relative = true;
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line[0] == '[') {
            close();
            inProfile = line.compare(0, 8, "[Profile") == 0;
            continue;
        }
        std::size_t equals = line.find('=');
        if (!inProfile || equals == std::string::npos) continue;
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        if (key == "Path") path = value;
        if (key == "IsRelative") relative = value != "0";
    }
    close();
    // A path with a control character is no profile Firefox made.
    folders.erase(std::remove_if(folders.begin(), folders.end(),
                                 [](const std::string& folder) {
                                     return folder.empty() || folder[0] != '/' ||
                                            std::any_of(folder.begin(), folder.end(), [](char c) {
                                                return static_cast<unsigned char>(c) < 0x20;
                                            });
                                 }),
                  folders.end());
    return folders;
}

std::vector<NssLocation> nssLocations(const std::string& home) {
    std::vector<NssLocation> found;
    for (const ChromiumBuild& build : kChromiumBuilds) {
        const std::string base = home + "/" + build.base;
        addLocation(&found, base + ".pki/nssdb", build.owner);
        addLocation(&found, base + ".local/share/pki/nssdb", build.owner);
        if (build.base[0] == '.') addLocation(&found, base + "data/pki/nssdb", build.owner);
    }
    addFirefoxRoot(&found, home + "/" + kFirefoxRoots[0].root, kFirefoxRoots[0].owner);
    addFirefoxRoot(&found, configHome(home) + "/mozilla/firefox", kFirefoxRoots[0].owner);
    for (std::size_t i = 1; i < sizeof kFirefoxRoots / sizeof kFirefoxRoots[0]; ++i) {
        addFirefoxRoot(&found, home + "/" + kFirefoxRoots[i].root, kFirefoxRoots[i].owner);
    }
    return found;
}

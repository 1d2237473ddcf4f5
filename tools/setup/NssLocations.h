// NssLocations: where the user's browsers keep their NSS certificate
// databases: native, snap and Flatpak builds of Chromium and its kin, and
// every Firefox profile, both the folders under each Firefox root and the
// profiles its profiles.ini names (relative to the root or absolute, so a
// profile can live anywhere). Reads folders only; keeps no state;
// single-threaded callers.
#pragma once

#include <string>
#include <vector>

// A folder that may hold a database, and the browser it belongs to as a
// person names it ("Chromium", "Chromium (snap)", "Firefox (Flatpak) profile").
struct NssLocation {
    std::string folder;
    std::string owner;
};

// Every candidate folder for home, without duplicates, Chromium's first.
// Folders that hold no database are included; the caller checks.
std::vector<NssLocation> nssLocations(const std::string& home);

// The profile folders a profiles.ini text names, made absolute against root.
std::vector<std::string> profilesIniFolders(const std::string& root, const std::string& text);

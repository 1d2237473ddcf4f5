// InstallRecord: what an install added, kept as JSON in the install folder
// (install-manifest.json), so that uninstall removes exactly that and nothing
// else, renew knows which trust entries to replace, and the doctor knows what
// should be there. The file is the user's: whoever reads it keeps only the
// entries install itself would have written for that user and folder (see
// Install.cpp), and the system part of an install lives in root's own record
// (SystemTrust.h). Keeps no state; single-threaded callers.
#pragma once

#include <string>
#include <vector>

struct RecordedDatabase {
    std::string path;
    bool sql = true;
    std::string owner;
    bool created = false;                     // the installer made this database
    std::vector<std::string> createdFolders;  // and these folders for it
};

struct InstallRecord {
    std::vector<std::string> prefixFolders;   // folders made for the prefix, outermost first
    std::vector<std::string> files;           // installed files, relative to the prefix
    std::string caName;                       // the CA's name and NSS nickname
    std::vector<RecordedDatabase> databases;  // where the CA was added
    std::string unitFile;
    std::vector<std::string> unitFolders;  // folders made for the unit
    bool system = false;                   // --system: anchor and policy added
};

// Reads the record at path. False with an empty error when there is none,
// with a reason when it cannot be used.
bool readInstallRecord(const std::string& path, InstallRecord* out, std::string* error);

// The record as the text written to the file.
std::string installRecordText(const InstallRecord& record);

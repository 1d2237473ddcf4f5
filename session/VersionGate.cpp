// VersionGate: the version check of a new session (contracts in
// session/VersionGate.h).
#include "session/VersionGate.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "map/Json.h"
#include "session/AdapterLibrary.h"
#include "session/Answer.h"
#include "session/PathTable.h"
#include "session/ResultCodes.h"
#include "session/SessionTable.h"
#include "util/Console.h"
#include "util/FileIO.h"
#include "util/Files.h"
#include "util/Numbers.h"
#include "util/ServiceIdentity.h"
#include "util/Text.h"

namespace {

// Decides whether a new session may go on: its adapter is asked for a version, and that and the
// service's own version are held against the request's minimums. versionGate runs the steps in
// order: adapter call, refusal code, server check, adapter check, then an optional installer
// version file. checkVersion splits both texts into parts, turns them into numbers and compares
// them from the left. Each failing exit of versionGate releases the pin, and those with a result
// code then reset the answer; the session table is written only under its lock.
constexpr const char* kUnit = "VersionGate";
// Longest adapter version kept (in bytes).
constexpr std::size_t kVersionMax = 511;

// Splits a version at "." (a "," counts as "."), after dropping its first
// blank; empty parts are dropped.
std::vector<std::string> versionParts(const char* version) {
    std::string text(version);
    const std::size_t blank = text.find(' ');
    if (blank != std::string::npos) {
        // Only the first blank goes: "1, 2, 3" becomes "1,2, 3", and the blank left in " 3" is
        // skipped later by strtol. A blank between digits joins them, so "1 2.3" reads as 12.3.
        text.erase(blank, 1);
    }
    for (char& c : text) {
        if (c == ',') {
            c = '.';
        }
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The last part ends at the text's end, which sets start to size + 1 and stops the loop.
    // "1,2,,3" gives 1, 2 and 3.
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            parts.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

enum class PartRead { Ok, Invalid, OutOfRange };

// Reads a part as a standard string-to-int conversion does: leading blanks,
// an optional sign, the digits; what follows them is ignored.
PartRead readVersionPart(const std::string& part, int& number) {
    const char* start = part.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise be taken for this part's.
    errno = 0;
    const long value = std::strtol(start, &end, 10);
    if (end == start) {
        return PartRead::Invalid;
    }
    // Where long is wider than int, a value can fit long without ERANGE and still not fit int,
    // hence the explicit bounds.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return PartRead::OutOfRange;
    }
    number = static_cast<int>(value);
    return PartRead::Ok;
}

// A minimum passes when it is not higher than the actual version.
bool versionPasses(int result) { return result == 0 || result == -1; }

}  // namespace

int checkVersion(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return kQuillmarkInvalidSession;
    }
    const std::vector<std::string> partsA = versionParts(a);
    const std::vector<std::string> partsB = versionParts(b);
    // Missing parts are not filled with zeros: "1.2" against "1.2.0" gives 3, not 0.
    if (partsA.size() != partsB.size()) {
        printfColorErrorLine("both versions have different formats", "");
        return 3;
    }
    std::vector<int> numbers;
    numbers.reserve(partsA.size() * 2);
    // Both versions are converted in full before any comparison, so "2.x" against "1.0" gives 3
    // although the first part would already decide. a's numbers come first, then b's, which puts
    // b's part i at count + i.
    for (const std::vector<std::string>* parts : {&partsA, &partsB}) {
        for (const std::string& part : *parts) {
            int number = 0;
            const PartRead read = readVersionPart(part, number);
            if (read == PartRead::Invalid) {
                printfColorErrorLine("invalid version format", "");
                return 3;
            }
            if (read == PartRead::OutOfRange) {
                printfColorErrorLine("version out of range", "");
                return 3;
            }
            numbers.push_back(number);
        }
    }
    const std::size_t count = partsA.size();
    for (std::size_t i = 0; i < count; ++i) {
        // The first differing part decides, as a number: 1.10 is higher than 1.9.
        if (numbers[i] < numbers[count + i]) {
            return -1;
        }
        if (numbers[i] > numbers[count + i]) {
            return 1;
        }
    }
    return 0;
}

bool versionGate(SessionPin& pin, QuillmarkJsonMap* request, QuillmarkJsonMap*& answer) {
    const int index = pin.index();
    assert(index >= 0 && index < kQuillmarkSessionCount);
    std::string version;
    {
        QuillmarkJsonMapHandle map = serviceCallMap("Quillmark_GetVersion", "-1");
        if (!map) {
            reportMemoryFail(kUnit, __LINE__);
            pin.release();
            return false;
        }
        // A call without a result becomes an empty text, so it ends at the same check as an
        // adapter that answers with nothing.
        version = callSessionAdapter(index, map.get(), "Quillmark_GetVersion").value_or("");
        // The version is kept, shown and compared as its first 511 bytes.
        if (version.size() > kVersionMax) version.resize(kVersionMax);
    }
    if (version.empty()) {
        printfColorWarningLine("Init adapter: ", "Fail");
        pin.release();
        return false;
    }
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        // Stored before the refusal check below, so a refusal code also passes through this field.
        SessionList[index].adapterVersion = version;
    }
    const int64_t code = charToLong(version.c_str());
    // An adapter refuses by answering a number in this range instead of a version: "61005" ends
    // the dispatch with 61005. Anything else goes on as a version. The range check also makes the
    // casts to int lossless.
    if (!isCharToLongError() && code >= kQuillmarkAdapterCodeFirst &&
        code <= kQuillmarkAdapterCodeLast) {
        printfColorWarningLine("Parse component version error: ", static_cast<int>(code));
        pin.release();
        resetAnswer(answer, kUnit, __LINE__, static_cast<int>(code));
        return false;
    }
    printfColorLine("Extract component version: ", "Success");

    const std::optional<std::string> installer = getQuillmarkJsonText(request, "InstallerName");
    const std::optional<std::string> minServer = getQuillmarkJsonText(request, "minServerVersion");
    const std::optional<std::string> minLib = getQuillmarkJsonText(request, "minLibVersion");
    // The installer name names a file in the executable's folder.
    const std::string installerName = installer ? sanitizedFileName(*installer) : "";
    // Points into minLib, which must outlive its use below. The default still has four parts, so
    // an adapter version such as "2.1.0" is not comparable with it and fails even when the request
    // sets no minimum.
    const char* minLibVersion = minLib && !minLib->empty() ? minLib->c_str() : "0.0.0.0";

    // No minimum server version fails the check, as a version that cannot be compared.
    const int serverCheck =
        checkVersion(minServer ? minServer->c_str() : nullptr, kQuillmarkServerVersion);
    addQuillmarkJsonMapUnit(answer, "ServerVersion", kQuillmarkServerVersion);
    addQuillmarkJsonMapUnit(answer, "LibVersion", version.c_str());
    printfColorWarningLine("Mini server version: ", minServer ? minServer->c_str() : "");
    printfColorWarningLine("Real server version: ", kQuillmarkServerVersion);
    if (!versionPasses(serverCheck)) {
        printfColorWarningLine("Verify server version: ", "Fail");
        pin.release();
        resetAnswer(answer, kUnit, __LINE__, kQuillmarkServerVersionFail);
        return false;
    }
    printfColorLine("Verify server version: ", "Pass");

    const int adapterCheck = checkVersion(minLibVersion, version.c_str());
    printfColorWarningLine("Mini adapter version: ", minLibVersion);
    printfColorWarningLine("Real adapter version: ", version.c_str());
    if (!versionPasses(adapterCheck)) {
        printfColorWarningLine("Verify adapter version: ", "Fail");
        pin.release();
        resetAnswer(answer, kUnit, __LINE__, kQuillmarkAdapterVersionFail);
        return false;
    }
    printfColorLine("Verify adapter version: ", "Pass");

    // Without a usable name the answer gets no "InstallerVersion" and the session's stored one is
    // left alone.
    if (!installerName.empty()) {
        printfColorLine("InstallerName: ", installerName.c_str());
        std::string path;
        {
            Quillmark::MutexLock hold(&QuillmarkSessionLock);
            // ExecutePath is copied out under the lock, so the file is read without holding it.
            // The name "Setup" leads to "SetupVersion.txt".
            path = ExecutePath + "/" + installerName + "Version.txt";
        }
        printfColorLine("InstallerVersionFile: ", path.c_str());
        std::string installerText;
        // An unreadable file does not fail the gate; the text is cleared so that nothing partly
        // read counts as a version.
        if (!readWholeFile(path, &installerText)) {
            printfColorWarningLine("Read file pointer is null", "");
            installerText.clear();
        }
        // The file's text up to its first NUL, as the answer map keeps it; an
        // empty or unreadable file gives no version (a null in the answer).
        std::optional<std::string> installerVersion;
        // Going through c_str() makes the cut at the NUL. A file that starts with a NUL therefore
        // gives a present but empty version, not a null.
        if (!installerText.empty()) installerVersion.emplace(installerText.c_str());
        printfColorLine("InstallerVersion: ", installerVersion ? installerVersion->c_str() : "");
        addQuillmarkJsonMapUnit(answer, "InstallerVersion",
                                installerVersion ? installerVersion->c_str() : nullptr);
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        // The move comes last because the console line and the answer above still read
        // installerVersion.
        SessionList[index].installerVersion = std::move(installerVersion);
    }
    // The pin is still held here, so the caller goes on with the session.
    return true;
}

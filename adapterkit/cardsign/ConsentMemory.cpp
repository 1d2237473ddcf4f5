// ConsentMemory: the site question's answers per session and the recent
// denials per origin (contracts in ConsentMemory.h). Owns the session answer
// table below; the denials live in their file.
#include "ConsentMemory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <sstream>

#include "platform/Platform.h"
#include "util/FileIO.h"

namespace {

struct SessionRecord {
    std::string sessionId;
    std::string origin;
    SessionAnswer answer;
};

Quillmark::Mutex SessionAnswersLock;
// Newest last; at most kSessionAnswerCount records.
std::deque<SessionRecord> SessionAnswers GUARDED_BY(SessionAnswersLock);

// The folder of the denials file, made 0700 when missing; empty when there
// is no private runtime folder.
std::string denialsFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return std::string();
    const std::string folder = std::string(runtime) + "/quillmark";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    if (!isPrivatePath(runtime, false, nullptr) || !isPrivatePath(folder.c_str(), false, nullptr)) {
        return std::string();
    }
    return folder;
}

struct Denial {
    long when;
    std::string origin;
};

// The file's denials that have not expired by now.
std::deque<Denial> currentDenials(const std::string& path, long now) {
    std::string text;
    std::deque<Denial> denials;
    if (!readWholeFile(path, &text)) return denials;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Denial denial{0, std::string()};
        // A time in the future is a clock that went back: it expires as well.
        if (words >> denial.when >> denial.origin && denial.when <= now &&
            now - denial.when < kDenialSeconds) {
            denials.push_back(denial);
        }
    }
    return denials;
}

}  // namespace

SessionAnswer sessionAnswer(const std::string& sessionId, const std::string& origin) {
    Quillmark::MutexLock hold(&SessionAnswersLock);
    for (const SessionRecord& record : SessionAnswers) {
        if (record.sessionId == sessionId && record.origin == origin) return record.answer;
    }
    return SessionAnswer::None;
}

void rememberSessionAnswer(const std::string& sessionId, const std::string& origin,
                           SessionAnswer answer) {
    if (sessionId.empty()) return;
    Quillmark::MutexLock hold(&SessionAnswersLock);
    for (auto it = SessionAnswers.begin(); it != SessionAnswers.end(); ++it) {
        if (it->sessionId == sessionId && it->origin == origin) {
            SessionAnswers.erase(it);
            break;
        }
    }
    if (SessionAnswers.size() == kSessionAnswerCount) SessionAnswers.pop_front();
    SessionAnswers.push_back(SessionRecord{sessionId, origin, answer});
}

bool recentlyDenied(const std::string& origin) {
    const std::string folder = denialsFolder();
    if (folder.empty()) return false;
    for (const Denial& denial : currentDenials(folder + "/denied", std::time(nullptr))) {
        if (denial.origin == origin) return true;
    }
    return false;
}

bool rememberDenial(const std::string& origin, std::string* error) {
    const std::string folder = denialsFolder();
    if (folder.empty()) {
        *error = "no private XDG_RUNTIME_DIR";
        return false;
    }
    const std::string path = folder + "/denied";
    const long now = std::time(nullptr);
    std::string text;
    for (const Denial& denial : currentDenials(path, now)) {
        if (denial.origin != origin)
            text += std::to_string(denial.when) + " " + denial.origin + "\n";
    }
    text += std::to_string(now) + " " + origin + "\n";
    if (!replaceWholeFile(path.c_str(), text.data(), text.size(), 0600)) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

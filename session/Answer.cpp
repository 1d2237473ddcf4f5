// Answer: replacing an answer by a bare result (contracts in session/Answer.h).
#include "session/Answer.h"

#include <string>

#include "map/JsonMap.h"
#include "util/Console.h"

namespace {
constexpr const char* kUnit = "Answer";
}  // namespace

QuillmarkJsonMap* resetAnswer(QuillmarkJsonMap*& answer, const char* unit, int line,
                              const char* result) {
    printfColorLine("reset Quillmark Json at file: ", unit);
    printfColorLine("reset Quillmark Json at line: ", line);
    QuillmarkJsonFinal(answer);
    answer = newQuillmarkJsonMap();
    if (answer == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    addQuillmarkJsonMapUnit(answer, "result", result);
    return answer;
}

QuillmarkJsonMap* resetAnswer(QuillmarkJsonMap*& answer, const char* unit, int line, int code) {
    return resetAnswer(answer, unit, line, std::to_string(code).c_str());
}

// Answer: the dispatcher's way of ending a request early: the answer built so
// far is dropped and replaced by a map holding only "result". No state; runs
// on the dispatching thread.
#pragma once

#include "QuillmarkJsonMap.h"

// Prints "reset Quillmark Json at file: " / "... at line: " with the caller's
// unit (its source file's name) and line, then replaces answer by a new map
// holding "result" = result. Returns the new answer, or null (answer is then
// null too) when no map can be allocated.
QuillmarkJsonMap* resetAnswer(QuillmarkJsonMap*& answer, const char* unit, int line,
                              const char* result);
QuillmarkJsonMap* resetAnswer(QuillmarkJsonMap*& answer, const char* unit, int line, int code);

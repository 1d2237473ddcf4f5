// Json: the parameter map. Parses a request's JSON text into a
// QuillmarkJsonMap, adds entries, looks keys up, serialises the answer, and
// reads values through the value markers (typed access).
// Owns CheckJson and ErrCode (plain process-wide values; the service only
// reads them). A map is used by one thread at a time; nothing here locks.
#pragma once

#include <cstdint>

#include "QuillmarkJsonMap.h"

// New map from JSON text, or null. Release with QuillmarkJsonFinal.
QuillmarkJsonMap* getQuillmarkJsonMap(const char* jsonText);
int addQuillmarkJsonMapUnit(QuillmarkJsonMap* map, const char* key, const char* value);
int addQuillmarkJsonMapUnit(QuillmarkJsonMap* map, const char* key, int value);
int addQuillmarkJsonMapUnit(QuillmarkJsonMap* map, const char* key, const unsigned char* bytes,
                            uint64_t length);
// Heap copy of the value of probe.key within entries low..high, or null.
char* BinarySearchQuillmarkJsonMap(QuillmarkJsonMap* map, QuillmarkJsonUnit probe, int low,
                                   int high);
int compareQuillmarkJsonUnit(const void* a, const void* b);
// {"k": "v", ...} with values as they are or in Base64; null on failure.
char* getQuillmarkMapString(QuillmarkJsonMap* map, bool base64Values);
// Releases the map and everything it owns; the pointer is null afterwards.
void QuillmarkJsonFinal(QuillmarkJsonMap*& map) noexcept;
void setJsonCheck(bool on);
int getJsonErrorCode();

// Typed access: every getter applies the value markers of the key.
char* fixParameter(QuillmarkJsonMap* map, const char* key, const char* value);
char* getQuillmarkJsonCharType(QuillmarkJsonMap* map, const char* key);
long getQuillmarkJsonLongType(QuillmarkJsonMap* map, const char* key);
int getQuillmarkJsonIntType(QuillmarkJsonMap* map, const char* key);
float getQuillmarkJsonFloatType(QuillmarkJsonMap* map, const char* key);
double getQuillmarkJsonDoubleType(QuillmarkJsonMap* map, const char* key);
bool getQuillmarkJsonBoolType(QuillmarkJsonMap* map, const char* key);
bool hasQuillmarkJsonKey(QuillmarkJsonMap* map, const char* key);
// Prints the map, masking secrets.
void showQuillmarkJsonMap(QuillmarkJsonMap* map);

// Encoding: Base64 and hexadecimal texts. Results are new heap texts (caller
// frees); allocation failures are reported with the Tool wording. No state;
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/Memory.h"

// Standard alphabet with "=" padding.
char* Base64Encode(const char* text);
Quillmark::c_unique<char> Base64Encode(const std::string& text);
// Decodes up to the first character outside the alphabet; "%2B", "%2F" and
// "%3D" (as browsers escape a form field) count as "+", "/" and "=".
char* Base64Decode(const char* text);
// Bytes form; the URL-safe "-" and "_" are accepted as well.
std::string Base64Decode(const unsigned char* bytes, std::size_t length);
// Repairs the seven JSON escapes \r \n \t \u000f \u000e \u001b \" in a value.
char* Base64DecodeFix(const char* text);
// One byte per two hex digits (either case; any other character counts as
// 0); an odd last digit is dropped.
std::string HexDecode(std::string_view text);
// Two upper-case hex digits per byte (bytes may be null for length 0).
std::string HexEncode(const unsigned char* bytes, std::size_t length);

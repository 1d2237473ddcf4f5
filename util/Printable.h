// Printable: the form in which text from outside the service (request keys and
// values, headers, adapter answers) appears on a console or log line. A line
// must stay one line and must not drive the terminal, and one request must not
// fill the console or the log: control characters are written as escapes and
// a long text is cut, with its full length shown.
//
// No state, no console, no reports; any thread.
#pragma once

#include <cstddef>
#include <string>

// Bytes of a text shown before it is cut.
constexpr std::size_t kPrintableCut = 1024;

// Appends text (null counts as empty) to out in its printable form:
//  - line feed, carriage return and tab as \n, \r, \t; every other control
//    character (C0, DEL, and C1 written in UTF-8) and every byte that is not
//    part of well-formed UTF-8 as \xHH;
//  - the characters that start a new line or change the text's direction in
//    some viewers (U+2028, U+2029, U+202A-U+202E, U+2066-U+2069, U+200E,
//    U+200F, U+061C) as \uHHHH, e.g. \u2028;
//  - a text longer than kPrintableCut bytes is cut at a character boundary
//    within that many bytes and followed by "... (<length> bytes)".
// Backslashes are written as they are, so ordinary text is unchanged.
void appendPrintable(std::string& out, const char* text);

// Whether text[0..length) is printable ASCII and at most kPrintableCut bytes:
// the text appendPrintable copies unchanged.
bool isPlainPrintable(const char* text, std::size_t length);

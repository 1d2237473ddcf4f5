// WebOrigin: whether a text is a web origin a page can have, the form
// "http(s)://host[:port]". The front end accepts an origin it derived from a
// Referer only in this form. No state; any thread.
#pragma once

// True for "http://" or "https://" (scheme letters in any case), then a host
// and an optional ":" with a port of 1 to 65535, and nothing else. The host is
// a name of dot-separated labels (1 to 63 letters, digits, "-" or "_" each,
// 253 characters at most), or an IPv6 address in brackets. Dotted IPv4
// addresses are names of digit labels.
bool isWebOrigin(const char* text);

// HostPattern: one host pattern of a domain list matched against a host, in
// time linear in the lengths of both. "*" stands for any run of characters
// (dots included); every other character matches itself, letters without
// regard to ASCII case. The allow-list check (value/checkURL.h) uses it for
// every loaded entry.
//
// No state; any thread.
#pragma once

#include <string_view>

// True when the whole host matches the whole pattern. Hosts come from
// well-formed origins and hold no white space; a "*" would not span any.
bool matchHostPattern(std::string_view pattern, std::string_view host);

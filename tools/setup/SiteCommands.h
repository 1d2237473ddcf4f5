// SiteCommands: "quillmark-setup sites", the user's own list of the web sites
// that may use their card without being asked (the format and both files are
// in adapterkit/sites/SiteApprovals.h):
//
//   sites list             the user's sites and the administrator's
//   sites allow ORIGIN     adds ORIGIN (http(s)://host[:port]) with today's date
//   sites revoke ORIGIN    removes it: the card signing adapter asks again
//
// Keeps no state; single-threaded.
#pragma once

#include <string>

// Runs one action ("list", "allow", "revoke"); origin is the argument of
// allow and revoke. 0 done, 1 a file could not be trusted, read or written,
// 2 ORIGIN is no web origin.
int sitesCommand(const std::string& action, const std::string& origin);

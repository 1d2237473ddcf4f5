// SiteCommands: "quillmark-setup sites", the user's own list of the web sites
// that may use their card without being asked, and of those blocked from it
// (the format and both files are in adapterkit/sites/SiteApprovals.h):
//
//   sites list             the user's sites and the administrator's, both kinds
//   sites allow ORIGIN     approves ORIGIN (http(s)://host[:port]) with today's
//                          date, lifting a block of it
//   sites block ORIGIN     blocks it with today's date, taking its approval
//   sites revoke ORIGIN    removes either: the card signing adapter asks again
//
// Keeps no state; single-threaded.
#pragma once

#include <string>

// Runs one action ("list", "allow", "block", "revoke"); origin is the
// argument of the last three. 0 done, 1 a file could not be trusted, read or written,
// 2 ORIGIN is no web origin.
int sitesCommand(const std::string& action, const std::string& origin);

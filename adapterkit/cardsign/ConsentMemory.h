// ConsentMemory: what the user answered in the site question, kept so that a
// page visit is asked once, not once per call.
//
// - Per session: "Allow once" and "Deny" hold for the session that asked (one
//   page visit) until it is released, for every card function. Kept in this
//   library copy's table, keyed by the session id and the origin: each session
//   normally loads its own copy, and when sessions share the installed file
//   the key still keeps them apart. The table holds kSessionAnswerCount
//   answers; the oldest goes first.
// - Per origin, across sessions: a "Deny" also holds for kDenialSeconds for
//   every session of that origin, so a page that reloads cannot put the
//   question up again and again. Library copies share no globals, so this
//   lives in a file, $XDG_RUNTIME_DIR/quillmark/denied (a private per-user
//   tmpfs folder, gone at logout), one "<unix time> <origin>" a line, rewritten
//   whole (0600 in a folder made 0700) with the expired lines dropped. Without
//   XDG_RUNTIME_DIR, or when the folder is not private, a Deny holds for the
//   session only.
//
// The table is guarded by SessionAnswersLock (the service makes one adapter
// call at a time, but the table must not rely on that). Called on the thread
// that runs the adapter call.
#pragma once

#include <cstddef>
#include <string>

#include "util/Mutex.h"

enum class SessionAnswer { None, Allowed, Denied };

constexpr std::size_t kSessionAnswerCount = 64;
constexpr long kDenialSeconds = 30;

// The answer given in this session for this canonical origin.
SessionAnswer sessionAnswer(const std::string& sessionId, const std::string& origin);
// Keeps answer for the session and origin (nothing for an empty session id).
void rememberSessionAnswer(const std::string& sessionId, const std::string& origin,
                           SessionAnswer answer);

// Whether the origin was denied less than kDenialSeconds ago, in any session.
bool recentlyDenied(const std::string& origin);
// Records a Deny of origin now; false with a reason when it cannot be kept.
bool rememberDenial(const std::string& origin, std::string* error);

// Tool: the service's utility unit, one header for callers that use many of
// its parts. Each part has its own header, which lower layers include alone:
//
//   util/Memory.h     owning handles, secureWipe, the bounded copy ArrayCopy
//   util/Console.h    console lines and failure reports
//   util/LogSwitch.h  setLog / noLog: the log file mirror at start-up
//   util/Clock.h      the replaceable clock and local-time texts
//   util/TimeText.h   the local time as heap texts
//   util/Text.h       heap texts and text helpers
//   util/Numbers.h    text to number (charToLong, LastErrorCode)
//   util/Encoding.h   Base64 and hex
//   util/Random.h     secure random bytes and session ids
//   util/FlatJson.h   one member of a flat JSON object
//   util/Files.h      file helpers and the lock file
//   util/Folders.h    the copy folder and the execute path
//
// The log writer (util/QVLog.h), the INI files (util/IniFile.h), the lock
// type (util/Mutex.h), the printable form of console text (util/Printable.h)
// and the low helpers util/Hex.h and util/FileIO.h are included by the units
// that use them.
#pragma once

#include "util/Clock.h"
#include "util/Console.h"
#include "util/Encoding.h"
#include "util/Files.h"
#include "util/FlatJson.h"
#include "util/Folders.h"
#include "util/LogSwitch.h"
#include "util/Memory.h"
#include "util/Numbers.h"
#include "util/Random.h"
#include "util/Text.h"
#include "util/TimeText.h"

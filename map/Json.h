// Json: the parameter map unit, one header for its callers. The map's
// storage (parsing, building, lookup, serialisation, release) is in
// map/JsonMap.h; reading values through their markers and the masked
// display are in map/TypedAccess.h. See each for its state and thread rule.
#pragma once

#include "map/JsonMap.h"
#include "map/TypedAccess.h"

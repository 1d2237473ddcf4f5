/* The adapter header as a C compiler sees it: the layout must be the same
 * byte for byte as the one the service (C++) builds. */
#include <stddef.h>

#include "QuillmarkJsonMap.h"

_Static_assert(sizeof(QuillmarkJsonUnit) == 32, "unit size");
_Static_assert(offsetof(QuillmarkJsonUnit, key) == 0, "key offset");
_Static_assert(offsetof(QuillmarkJsonUnit, value) == 8, "value offset");
_Static_assert(offsetof(QuillmarkJsonUnit, binaryValue) == 16, "binaryValue offset");
_Static_assert(offsetof(QuillmarkJsonUnit, binaryLength) == 24, "binaryLength offset");
_Static_assert(sizeof(QuillmarkJsonMap) == 4112, "map size");
_Static_assert(offsetof(QuillmarkJsonMap, units) == 0, "units offset");
_Static_assert(offsetof(QuillmarkJsonMap, jsonText) == 4096, "jsonText offset");
_Static_assert(offsetof(QuillmarkJsonMap, count) == 4104, "count offset");

/* Read back by the C++ test, so both compilers are compared at run time. */
size_t quillmarkAbiMapSize(void) { return sizeof(QuillmarkJsonMap); }
size_t quillmarkAbiJsonTextOffset(void) { return offsetof(QuillmarkJsonMap, jsonText); }
size_t quillmarkAbiCountOffset(void) { return offsetof(QuillmarkJsonMap, count); }

/* What an adapter written in C does with a received map: read the count and
 * the text value of an entry. */
const char* quillmarkAbiValueAt(const QuillmarkJsonMap* map, size_t index) {
    return index < map->count ? map->units[index].value : NULL;
}

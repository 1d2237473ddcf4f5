/*
 * QuillmarkJsonMap.h - the parameter map as adapters receive it.
 *
 * This header is the binary interface between the service and adapter
 * libraries. It compiles as C (C99 or later) and as C++.
 *
 * Conventions:
 *  1. The layout below is fixed to the byte (x86-64, little-endian, 8-byte
 *     pointers): QuillmarkJsonMap is 4,112 bytes, QuillmarkJsonUnit 32 bytes.
 *  2. Entries 0 .. count-1 are sorted by key in ascending order, compared
 *     without regard to ASCII case (strcasecmp in the POSIX locale); an
 *     adapter may binary-search them.
 *  3. Every key, value, binaryValue and jsonText is a separate block from the
 *     system allocator owned by the map. Adapters read the map; they never free
 *     or replace anything in it.
 *  4. value is NUL-terminated text or NULL; binaryValue holds binaryLength
 *     bytes without a terminator, or is NULL.
 *  5. jsonText is the JSON text the map was parsed from, or NULL for maps the
 *     service builds itself.
 *  6. The map is valid only for the duration of the call that receives it.
 */
#ifndef QUILLMARK_JSON_MAP_H
#define QUILLMARK_JSON_MAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLMARK_JSON_MAP_CAPACITY 128

typedef struct QuillmarkJsonUnit {
    char* key;                  /* offset 0  */
    char* value;                /* offset 8  */
    unsigned char* binaryValue; /* offset 16 */
    uint64_t binaryLength;      /* offset 24 */
} QuillmarkJsonUnit;

typedef struct QuillmarkJsonMap {
    QuillmarkJsonUnit units[QUILLMARK_JSON_MAP_CAPACITY]; /* offset 0    */
    char* jsonText;                                       /* offset 4096 */
    uint64_t count;                                       /* offset 4104 */
} QuillmarkJsonMap;

#ifdef __cplusplus
#define QUILLMARK_STATIC_ASSERT static_assert
#else
#define QUILLMARK_STATIC_ASSERT _Static_assert
#endif

QUILLMARK_STATIC_ASSERT(sizeof(QuillmarkJsonUnit) == 32, "QuillmarkJsonUnit is 32 bytes");
QUILLMARK_STATIC_ASSERT(offsetof(QuillmarkJsonUnit, key) == 0, "key at 0");
QUILLMARK_STATIC_ASSERT(offsetof(QuillmarkJsonUnit, value) == 8, "value at 8");
QUILLMARK_STATIC_ASSERT(offsetof(QuillmarkJsonUnit, binaryValue) == 16, "binaryValue at 16");
QUILLMARK_STATIC_ASSERT(offsetof(QuillmarkJsonUnit, binaryLength) == 24, "binaryLength at 24");
QUILLMARK_STATIC_ASSERT(sizeof(QuillmarkJsonMap) == 4112, "QuillmarkJsonMap is 4,112 bytes");
QUILLMARK_STATIC_ASSERT(offsetof(QuillmarkJsonMap, jsonText) == 4096, "jsonText at 4096");
QUILLMARK_STATIC_ASSERT(offsetof(QuillmarkJsonMap, count) == 4104, "count at 4104");

#undef QUILLMARK_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* QUILLMARK_JSON_MAP_H */

/* Fixed-width types and the BOOL convention shared by every public header
 * of the packet and utility libraries. C11 and C++ alike. */
#ifndef PAKVERT_PLATFORM_H
#define PAKVERT_PLATFORM_H

#include <stdint.h>

typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef float REAL32;
typedef double REAL64;

/* BOOL is a signed 8-bit value: TRUE 1, FALSE 0. */
typedef INT8 BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#endif /* PAKVERT_PLATFORM_H */

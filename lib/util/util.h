/* Public interface of the utility library: big-endian packing, calendar and
 * time-string conversions, strings and tokenizing, the linked list and the
 * hex dump. Compiles as C11 and as C++; every function has C linkage. */
#ifndef PAKVERT_UTIL_H
#define PAKVERT_UTIL_H

#include <stddef.h>
#include <stdio.h>
#include <time.h>

#include "platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Wire byte order and value packing (pack, swap) ---- */

/* ---- Calendar and epoch conversions (timefunc, etoh, htoe) ---- */

/* ---- Time strings (timefunc) ---- */

/* ---- Strings and tokenizing (string, parse) ---- */

/* ---- Linked list and hex dump (list, hexdump) ---- */

#ifdef __cplusplus
}
#endif

#endif /* PAKVERT_UTIL_H */

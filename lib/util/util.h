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

/* Big-endian (network order) packing into caller-owned byte buffers. Positions
 * need no alignment. Packers return the bytes written, unpackers the bytes
 * consumed; neither checks the buffer's length. */
int utilPackUINT16(UINT8 *ptr, UINT16 value);
int utilUnpackUINT16(const UINT8 *ptr, UINT16 *out);
int utilPackINT16(UINT8 *ptr, INT16 value);
int utilUnpackINT16(const UINT8 *ptr, INT16 *out);
int utilPackUINT32(UINT8 *ptr, UINT32 value);
int utilUnpackUINT32(const UINT8 *ptr, UINT32 *out);
int utilPackINT32(UINT8 *ptr, INT32 value);
int utilUnpackINT32(const UINT8 *ptr, INT32 *out);
int utilPackUINT64(UINT8 *ptr, UINT64 value);
int utilUnpackUINT64(const UINT8 *ptr, UINT64 *out);
int utilPackINT64(UINT8 *ptr, INT64 value);
int utilUnpackINT64(const UINT8 *ptr, INT64 *out);
/* IEEE 754 bit patterns, most significant byte first. */
int utilPackREAL32(UINT8 *ptr, REAL32 value);
int utilUnpackREAL32(const UINT8 *ptr, REAL32 *out);
int utilPackREAL64(UINT8 *ptr, REAL64 value);
int utilUnpackREAL64(const UINT8 *ptr, REAL64 *out);

/* Raw bytes, no terminator added or expected; both return length. */
int utilPackBytes(UINT8 *ptr, const UINT8 *string, int length);
int utilUnpackBytes(const UINT8 *ptr, UINT8 *string, int length);
/* Counted string: one length byte, then the characters, in a field of
 * maxlen + 1 bytes (the return value) however short the string. Packing writes
 * at most min(maxlen, 255) characters and leaves the rest of the field alone;
 * unpacking NUL-terminates, so string must hold maxlen + 1 bytes. */
int utilPackPascalString(UINT8 *ptr, const char *string, int maxlen);
int utilUnpackPascalString(const UINT8 *ptr, char *string, int maxlen);
/* Counted byte array: big-endian UINT16 count n, then n bytes. Unpacking copies
 * at most maxlen bytes but returns 2 + n, so the caller skips the whole field. */
int utilPackUINT8Array(UINT8 *start, const UINT8 *array, UINT16 length);
int utilUnpackUINT8Array(const UINT8 *start, UINT8 *dest, UINT16 maxlen);

/* Unconditional in-place byte reversal of count elements (none if count <= 0).
 * The arrays may be unaligned. */
void utilSwapUINT16(UINT16 *input, long count);
void utilSwapUINT32(UINT32 *input, long count);
void utilSwapUINT64(UINT64 *input, long count);

/* In-place conversion of number 32-bit reals between IEEE 754 single precision
 * (most significant byte first) and VAX F_floating. Only the exponent moves:
 * IEEE infinities, NaNs and denormals are not treated specially. */
void util_iftovf(UINT32 *input, long number);
void util_vftoif(UINT32 *input, long number);
/* The bytes 76 54 32 10 read as a host word: 0x10325476 on a little-endian
 * host, 0x76543210 on a big-endian one. */
UINT32 util_order(void);

/* ---- Calendar and epoch conversions (timefunc, etoh, htoe) ---- */

/* ---- Time strings (timefunc) ---- */

/* ---- Strings and tokenizing (string, parse) ---- */

/* ---- Linked list and hex dump (list, hexdump) ---- */

#ifdef __cplusplus
}
#endif

#endif /* PAKVERT_UTIL_H */

// The converter's record reader: the records of one input in order, and
// the way back into a damaged one. Private to the converter.
#ifndef PAKVERT_READER_H
#define PAKVERT_READER_H

#include <cstdio>

#include "nuv10.h"
#include "pakvert.h"

namespace pakvert_reader {

// A record of the current input, framed into one of the reader's buffers.
struct Record {
    UINT8 *bytes = nullptr;
    int length = 0;
    int type = NUV10_TYPE_UNKNOWN;
    long long offset = 0; // of its first byte in the input
    long long end() const { return offset + length; }
};

enum class Next { Record, End, Error };

// Begins reading `input` from its position. On the standard input, and on an
// input that cannot be repositioned, the input ends at a record that cannot
// be framed; on others the next packet that frames and decodes is searched
// for, and the bytes skipped are reported.
void start(FILE *input);
// The input being read; null before the first.
FILE *currentInput();
// The next record (valid until the call after the next), the end of the
// input, or a read error that ends it.
Next nextRecord(Record &record);
// Ends the input: reports a damaged stretch not reported yet; true when the
// input held damage.
bool finish();

} // namespace pakvert_reader

#endif // PAKVERT_READER_H

// Decompression of a gzip input into the converter's temporary file.
#ifndef PAKVERT_GUNZIP_H
#define PAKVERT_GUNZIP_H

#include <cstddef>
#include <cstdio>
#include <functional>

enum class Gunzip {
    Complete,  // every byte of the input was decompressed and written
    Damaged,   // reported; what could be decompressed before the damage was written
    Unwritten, // reported: the output could not be written whole (a full disk);
               // what was written is in the file
};

// Points of a decompression that the caller hears of as they are reached,
// so that a test can hold the inflater there.
enum class GunzipPoint {
    Damage,   // damage met; what zlib would give is not yet all told
    Retrying, // the fastest inflater's damaged member is about to be inflated again by zlib
};

// What the caller learns while a decompression runs. Each may be empty.
struct GunzipCallbacks {
    // The length of every piece written, once it is in the file. Bytes told
    // are never changed afterwards.
    std::function<void(size_t)> wrote;
    // The output's file system is full: returns true when room may have been
    // made since, for the write to be tried again.
    std::function<bool()> noRoom;
    std::function<void(GunzipPoint)> reached;
};

// Which inflater decompresses: the fastest the build has (ISA-L's, for
// regular files, with zlib's results on damage), or zlib's alone.
enum class GunzipInflater { Fastest, Zlib };

// Decompresses the gzip data read from descriptor `in` (every member of a
// multi-member file) into descriptor `out`. Input that does not begin with
// the gzip magic is copied unchanged, as zlib's readers treat it. Damage,
// truncation, trailing bytes after the last member and I/O errors are
// reported on `messages` with `inName` and `outName`. The bytes told through
// `callbacks.wrote` are exactly those zlib alone writes before it meets
// damage, whichever inflater runs; `out` must be open for reading too, so
// that a second pass after damage can hold itself to what was told. Each
// thread reuses its buffers from call to call.
Gunzip pakvert_gunzip(int in, int out, const char *inName, const char *outName, FILE *messages,
                      const GunzipCallbacks &callbacks = {},
                      GunzipInflater inflater = GunzipInflater::Fastest);

#endif // PAKVERT_GUNZIP_H

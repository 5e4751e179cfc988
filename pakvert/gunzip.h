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

// Which inflater decompresses: the fastest the build has (ISA-L's, for
// regular files, with zlib's results on damage), or zlib's alone.
enum class GunzipInflater { Fastest, Zlib };

// Decompresses the gzip data read from descriptor `in` (every member of a
// multi-member file) into descriptor `out`. Input that does not begin with
// the gzip magic is copied unchanged, as zlib's readers treat it. Damage,
// truncation, trailing bytes after the last member and I/O errors are
// reported on `messages` with `inName` or `outName`. `wrote`, when given, is
// told the length of every piece written, after it is in the file. Each
// thread reuses its buffers from call to call.
Gunzip pakvert_gunzip(int in, int out, const char *inName, const char *outName, FILE *messages,
                      const std::function<void(size_t)> &wrote = {},
                      GunzipInflater inflater = GunzipInflater::Fastest);

#endif // PAKVERT_GUNZIP_H

// Decompression of gzip inputs with zlib's inflate. Unlike reading through a
// gzip file handle, every byte that inflate produces is written before a
// failure is reported, so a damaged or truncated archive gives up all the data
// in front of the damage.
#include "gunzip.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

constexpr size_t INPUT_CHUNK_BYTES = 1 << 18;
constexpr size_t OUTPUT_CHUNK_BYTES = 1 << 20;
constexpr int GZIP_ONLY_WINDOW_BITS = 16 + MAX_WBITS;

ssize_t readSome(int fd, unsigned char *buffer, size_t size) {
    for (;;) {
        ssize_t got = read(fd, buffer, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Writes all of `data`, telling `wrote` of every piece once it is in the
// file: a write that fails part way (a full disk, a file-size limit) leaves
// no byte in the file that its reader was not told of.
bool writeAll(int fd, const unsigned char *data, size_t length,
              const std::function<void(size_t)> &wrote) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (wrote)
            wrote(static_cast<size_t>(written));
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

class Inflater {
  public:
    Inflater() { ok_ = inflateInit2(&stream_, GZIP_ONLY_WINDOW_BITS) == Z_OK; }
    ~Inflater() {
        if (ok_)
            inflateEnd(&stream_);
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;
    bool ok() const { return ok_; }
    z_stream &stream() { return stream_; }

  private:
    z_stream stream_{};
    bool ok_ = false;
};

} // namespace

Gunzip pakvert_gunzip(int in, int out, const char *inName, const char *outName, FILE *messages,
                      const std::function<void(size_t)> &wrote) {
    auto writeAndTell = [&](const unsigned char *data, size_t length) {
        return writeAll(out, data, length, wrote);
    };
    std::vector<unsigned char> input(INPUT_CHUNK_BYTES);
    std::vector<unsigned char> output(OUTPUT_CHUNK_BYTES);
    auto readError = [&] {
        std::fprintf(messages, "Error: reading gzip input %s: %s\n", inName, std::strerror(errno));
        return Gunzip::Damaged;
    };
    auto writeError = [&] {
        std::fprintf(messages, "Error: writing temporary file %s: %s\n", outName,
                     std::strerror(errno));
        return Gunzip::Damaged;
    };

    ssize_t got = readSome(in, input.data(), input.size());
    if (got < 0)
        return readError();
    if (got == 0)
        return Gunzip::Complete;
    if (input[0] != 0x1f || (got > 1 && input[1] != 0x8b)) {
        // Not gzip data: taken as it is.
        do {
            if (!writeAndTell(input.data(), static_cast<size_t>(got)))
                return writeError();
        } while ((got = readSome(in, input.data(), input.size())) > 0);
        return got < 0 ? readError() : Gunzip::Complete;
    }

    Inflater inflater;
    if (!inflater.ok()) {
        std::fprintf(messages, "Error: cannot decompress %s: out of memory\n", inName);
        return Gunzip::Damaged;
    }
    z_stream &zs = inflater.stream();
    zs.next_in = input.data();
    zs.avail_in = static_cast<uInt>(got);
    bool inMember = false;
    for (;;) {
        if (zs.avail_in == 0) {
            got = readSome(in, input.data(), input.size());
            if (got < 0)
                return readError();
            if (got == 0) {
                if (!inMember)
                    return Gunzip::Complete;
                std::fprintf(messages,
                             "Error: gzip input %s is damaged or incomplete: unexpected end of "
                             "file\n",
                             inName);
                return Gunzip::Damaged;
            }
            zs.next_in = input.data();
            zs.avail_in = static_cast<uInt>(got);
        }
        if (!inMember) {
            // Another member must follow; anything else is not ours to drop quietly.
            if (zs.next_in[0] != 0x1f || (zs.avail_in > 1 && zs.next_in[1] != 0x8b)) {
                long long trailing = zs.avail_in;
                while ((got = readSome(in, input.data(), input.size())) > 0)
                    trailing += got;
                std::fprintf(messages,
                             "Error: gzip input %s is damaged or incomplete: %lld bytes after "
                             "the compressed data ignored\n",
                             inName, trailing);
                return Gunzip::Damaged;
            }
            inflateReset(&zs);
            inMember = true;
        }
        zs.next_out = output.data();
        zs.avail_out = static_cast<uInt>(output.size());
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t produced = output.size() - zs.avail_out;
        if (produced > 0 && !writeAndTell(output.data(), produced))
            return writeError();
        if (rc == Z_STREAM_END) {
            inMember = false;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            std::fprintf(messages, "Error: gzip input %s is damaged or incomplete: %s\n", inName,
                         zs.msg != nullptr ? zs.msg : zError(rc));
            return Gunzip::Damaged;
        }
    }
}

// The gzip reader of the converter's input walk on a hostile gzip file: the
// input is inflated by the fastest inflater the build has (ISA-L's for a
// regular file, handing damaged members to zlib) and by zlib alone, and the
// two must agree on every byte written, every byte told to the reader, the
// result and the messages. Any difference is a finding but one, known and
// documented: a member whose Huffman code zlib refuses and ISA-L takes.
//
// Input layout: the whole input is the gzip file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "gunzip.h"

namespace {

// A descriptor of an anonymous regular file, closed with the object.
class MemoryFile {
  public:
    MemoryFile() : fd_(memfd_create("fuzz-gunzip", MFD_CLOEXEC)) {
        fuzz::check(fd_ >= 0, "cannot make a memory file");
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    int fd() const { return fd_; }
    std::string contents() const {
        std::string bytes;
        char buffer[65536];
        off_t at = 0;
        ssize_t got;
        while ((got = pread(fd_, buffer, sizeof buffer, at)) > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
            at += got;
        }
        fuzz::check(got == 0, "cannot read a memory file back");
        return bytes;
    }

  private:
    int fd_;
};

struct Outcome {
    Gunzip result = Gunzip::Complete;
    std::string written;
    unsigned long long told = 0;
    std::string messages;
};

Outcome inflate(const MemoryFile &in, GunzipInflater inflater) {
    fuzz::check(lseek(in.fd(), 0, SEEK_SET) == 0, "cannot rewind the input");
    MemoryFile out;
    Outcome outcome;
    char *text = nullptr;
    std::size_t length = 0;
    FILE *messages = open_memstream(&text, &length);
    fuzz::check(messages != nullptr, "cannot open a message stream");
    GunzipCallbacks callbacks;
    callbacks.wrote = [&outcome](size_t bytes) { outcome.told += bytes; };
    outcome.result =
        pakvert_gunzip(in.fd(), out.fd(), "in.gz", "out", messages, callbacks, inflater);
    std::fclose(messages);
    outcome.messages.assign(text, length);
    std::free(text);
    outcome.written = out.contents();
    return outcome;
}

// zlib refused a block's Huffman code: the only refusals ISA-L may not make.
bool refusesACodeThatIsalTakes(const Outcome &zlib) {
    for (const char *refusal : {"invalid code lengths set", "invalid bit length repeat",
                                "invalid literal/lengths set", "invalid distances set",
                                "invalid code -- missing end-of-block"}) {
        if (zlib.messages.find(refusal) != std::string::npos)
            return zlib.result == Gunzip::Damaged;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    MemoryFile in;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = write(in.fd(), data + done, size - done);
        fuzz::check(put > 0, "cannot write the input to a memory file");
        done += static_cast<std::size_t>(put);
    }
    const Outcome fastest = inflate(in, GunzipInflater::Fastest);
    const Outcome zlib = inflate(in, GunzipInflater::Zlib);
    if (fastest.result == Gunzip::Complete && refusesACodeThatIsalTakes(zlib)) {
        // The one difference known and documented: ISA-L decodes with a
        // Huffman code that zlib refuses as incomplete or over-full, and the
        // member's check values hold. Up to that block the bytes agree.
        fuzz::check(fastest.written.compare(0, zlib.written.size(), zlib.written) == 0,
                    "the inflaters' bytes differ before the code zlib refuses");
        return 0;
    }
    fuzz::check(fastest.result == zlib.result, "the inflaters' results differ");
    fuzz::check(fastest.messages == zlib.messages, "the inflaters' messages differ");
    fuzz::check(fastest.written == zlib.written, "the inflaters wrote different bytes");
    fuzz::check(fastest.told == zlib.told, "the inflaters told the reader of different bytes");
    // Every byte told is in the file; a whole input is told whole.
    fuzz::check(zlib.told <= zlib.written.size(), "bytes told that were not written");
    fuzz::check(zlib.result != Gunzip::Complete || zlib.told == zlib.written.size(),
                "a complete input not told whole");
    return 0;
}

// Helpers shared by the fuzz targets: the input bytes as a stdio stream, as a
// file with a path, and as a terminated string.
#ifndef PAKVERT_FUZZ_SUPPORT_H
#define PAKVERT_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace fuzz {

// Stops the target with a message: a broken promise of the code under test
// (or a failure of the harness itself) is a finding. The message goes where
// the sanitizers report, which stays open when the fuzzer closes the
// standard error stream of the code under test (-close_fd_mask).
[[noreturn]] inline void fail(const char *what) {
    const std::string summary = std::string("fuzz target check failed: ") + what;
    __sanitizer_print_stack_trace();
    __sanitizer_report_error_summary(summary.c_str());
    std::abort();
}

inline void check(bool condition, const char *what) {
    if (!condition)
        fail(what);
}

struct FileCloser {
    void operator()(FILE *fp) const {
        if (fp != nullptr)
            std::fclose(fp);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A read-only stdio stream over bytes that the caller keeps alive. Unlike
// fmemopen it also serves an empty input, and it ends exactly at the last
// byte.
inline File openBytes(const std::uint8_t *data, std::size_t size) {
    struct Cursor {
        const std::uint8_t *data;
        std::size_t size;
        std::size_t offset;
    };
    cookie_io_functions_t functions{};
    functions.read = [](void *cookie, char *buffer, std::size_t wanted) -> ssize_t {
        auto *cursor = static_cast<Cursor *>(cookie);
        const std::size_t left = cursor->size - cursor->offset;
        const std::size_t count = wanted < left ? wanted : left;
        if (count > 0)
            std::memcpy(buffer, cursor->data + cursor->offset, count);
        cursor->offset += count;
        return static_cast<ssize_t>(count);
    };
    functions.close = [](void *cookie) -> int {
        delete static_cast<Cursor *>(cookie);
        return 0;
    };
    auto *cursor = new Cursor{data, size, 0};
    FILE *fp = fopencookie(cursor, "rb", functions);
    if (fp == nullptr) {
        delete cursor;
        fail("cannot open a stream over the input");
    }
    return File(fp);
}

// A file in memory with a path that fopen takes ("/proc/self/fd/N"), for
// code that reads its input by name. Its contents are replaced per input.
class MemoryFile {
  public:
    explicit MemoryFile(const char *name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
        check(fd_ >= 0, "memfd_create");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    void assign(const void *data, std::size_t size) {
        check(ftruncate(fd_, 0) == 0, "ftruncate");
        const auto *bytes = static_cast<const char *>(data);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t wrote = pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
            check(wrote > 0, "pwrite");
            done += static_cast<std::size_t>(wrote);
        }
    }
    void assign(const std::string &text) { assign(text.data(), text.size()); }
    const std::string &path() const { return path_; }

  private:
    int fd_;
    std::string path_;
};

// The bytes as a heap string of exactly size + 1 bytes, so that a read past
// the terminator is caught. An embedded NUL ends the string early, as it
// would for any C caller.
inline std::unique_ptr<char[]> terminated(const std::uint8_t *data, std::size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size > 0)
        std::memcpy(text.get(), data, size);
    text[size] = '\0';
    return text;
}

} // namespace fuzz

#endif // PAKVERT_FUZZ_SUPPORT_H

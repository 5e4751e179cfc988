// Destinations of a generated stream: a plain file or the standard output through stdio, a
// zlib gzip stream on either, or memory.
#include "synth.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

namespace nuv10synth {

namespace {

// Reads errno at the moment of the call, so it has to run right after the failing stdio or zlib
// call, before anything else can change errno.
std::string systemReason() { return std::strerror(errno); }

// Writes through a stdio FILE; owned says whether close also fcloses it (a file opened by
// openFileSink) or only flushes it (the standard output, which stays open).
class StdioSink final : public Sink {
  public:
    StdioSink(FILE *file, bool owned, std::string name)
        : file_(file), owned_(owned), name_(std::move(name)) {}
    ~StdioSink() override { close(); }

    bool write(std::span<const std::uint8_t> bytes) override {
        if (file_ == nullptr) {
            error_ = name_ + ": already closed";
            return false;
        }
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            error_ = name_ + ": " + systemReason();
            return false;
        }
        return true;
    }

    // Closing twice is harmless: after the first close file_ is null, and later calls only report
    // whether an error was ever recorded, an earlier write error included.
    bool close() override {
        if (file_ == nullptr) {
            return error_.empty();
        }
        bool ok = std::fflush(file_) == 0;
        if (owned_) {
            // fclose is evaluated before ok, so the file is closed even when the flush already
            // failed.
            ok = std::fclose(file_) == 0 && ok;
        }
        if (!ok && error_.empty()) {
            error_ = name_ + ": " + systemReason();
        }
        file_ = nullptr;
        return ok && error_.empty();
    }

    std::string lastError() const override { return error_; }

  private:
    FILE *file_;
    bool owned_;
    std::string name_;
    std::string error_;
};

// Compresses through zlib's gzip file interface; the gzFile is released once, by the first close
// or else by the destructor.
class GzipSink final : public Sink {
  public:
    GzipSink(gzFile gz, std::string name) : gz_(gz), name_(std::move(name)) {}
    ~GzipSink() override { close(); }

    bool write(std::span<const std::uint8_t> bytes) override {
        if (gz_ == nullptr) {
            error_ = name_ + ": already closed";
            return false;
        }
        // gzwrite takes an unsigned count; write in pieces well below its limit.
        constexpr std::size_t piece = 1 << 20;
        // An empty span never enters the loop and succeeds; a short gzwrite takes its reason from
        // errno when zlib reports Z_ERRNO, otherwise from zlib's own message.
        for (std::size_t done = 0; done < bytes.size(); done += piece) {
            const auto count = static_cast<unsigned>(std::min(piece, bytes.size() - done));
            if (gzwrite(gz_, bytes.data() + done, count) != static_cast<int>(count)) {
                int code = 0;
                const char *message = gzerror(gz_, &code);
                error_ = name_ + ": " + (code == Z_ERRNO ? systemReason() : std::string(message));
                return false;
            }
        }
        return true;
    }

    bool close() override {
        if (gz_ == nullptr) {
            return error_.empty();
        }
        // gzclose writes the pending compressed data and the gzip trailer, so an error can first
        // appear here; gz_ is cleared at once so no path closes it twice.
        const int code = gzclose(gz_);
        gz_ = nullptr;
        if (code != Z_OK && error_.empty()) {
            error_ =
                name_ + ": closing the gzip stream failed (zlib code " + std::to_string(code) + ")";
        }
        return error_.empty();
    }

    std::string lastError() const override { return error_; }

  private:
    gzFile gz_;
    std::string name_;
    std::string error_;
};

} // namespace

// Appends every byte to the in-memory buffer and never fails.
bool MemorySink::write(std::span<const std::uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return true;
}

std::unique_ptr<Sink> openFileSink(const std::string &path, bool gzip, std::string &error,
                                   int gzipLevel) {
    const bool toStdout = path == "-";
    const std::string name = toStdout ? "standard output" : path;
    if (gzip) {
        // The level is checked here as well as in main, so this function refuses a bad level
        // whoever calls it; a good one makes a mode from "wb1" to "wb9".
        if (gzipLevel < 1 || gzipLevel > 9) {
            error = "gzip level " + std::to_string(gzipLevel) + " is not 1 to 9";
            return nullptr;
        }
        const std::string mode = "wb" + std::to_string(gzipLevel);
        gzFile gz = nullptr;
        if (toStdout) {
            // A duplicate descriptor, so that closing the gzip stream leaves stdout open.
            const int descriptor = dup(STDOUT_FILENO);
            if (descriptor < 0) {
                error = name + ": " + systemReason();
                return nullptr;
            }
            // Flushing stdout before zlib writes to the duplicate descriptor puts any text stdio
            // already buffered ahead of the compressed bytes.
            std::fflush(stdout);
            gz = gzdopen(descriptor, mode.c_str());
            if (gz == nullptr) {
                ::close(descriptor);
            }
        } else {
            gz = gzopen(path.c_str(), mode.c_str());
        }
        if (gz == nullptr) {
            error = name + ": cannot open for gzip output: " + systemReason();
            return nullptr;
        }
        return std::make_unique<GzipSink>(gz, name);
    }
    // A plain stream to the standard output is not owned, so closing the sink only flushes it.
    if (toStdout) {
        return std::make_unique<StdioSink>(stdout, false, name);
    }
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = name + ": cannot open for writing: " + systemReason();
        return nullptr;
    }
    return std::make_unique<StdioSink>(file, true, name);
}

} // namespace nuv10synth

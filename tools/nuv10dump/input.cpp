#include "input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace nuv10dump {

std::unique_ptr<PacketInput> PacketInput::open(const std::string &path, std::string &error) {
    const bool standardInput = path == "-";
    const int fd = standardInput ? dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    // zlib reads a gzip stream when the first bytes say so and passes any
    // other content through unchanged: the content decides, not the name.
    gzFile gz = gzdopen(fd, "rb");
    if (gz == nullptr) {
        error = "cannot start reading";
        close(fd);
        return nullptr;
    }
    // zlib's default buffer: a stream that fails its check or turns out
    // damaged loses the records of the buffer it was inflating, so a small one
    // keeps more of what came before the damage.
    return std::unique_ptr<PacketInput>(
        new PacketInput(standardInput ? std::string("(standard input)") : path, gz));
}

int PacketInput::next(std::vector<UINT8> &buffer, int &type) {
    buffer.resize(RecordCapacity);
    recordOffset_ = nextOffset_;
    type = NUV10_TYPE_UNKNOWN;
    const int length = nuv10ReadGz(gz_.get(), buffer.data(), RecordCapacity, &type, FALSE);
    if (length > 0) {
        nextOffset_ += static_cast<std::uint64_t>(length);
    }
    return length;
}

std::uint64_t PacketInput::bytesAfterLastRecord() const {
    const z_off_t position = gztell(gz_.get());
    if (position < 0 || static_cast<std::uint64_t>(position) <= nextOffset_) {
        return 0;
    }
    return static_cast<std::uint64_t>(position) - nextOffset_;
}

std::string PacketInput::streamError() const {
    int code = Z_OK;
    const char *text = gzerror(gz_.get(), &code);
    if (code == Z_OK || text == nullptr) {
        return {};
    }
    if (code == Z_ERRNO) {
        return std::strerror(errno);
    }
    return text;
}

} // namespace nuv10dump

#include "input.h"

#include "gunzip.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string_view>
#include <unistd.h>

namespace nuv10dump {

namespace {

// The gzip reader's messages ("Error: ..." lines) as one line of ours.
std::string OneLine(const std::string &messages) {
    std::string line;
    std::size_t start = 0;
    while (start < messages.size()) {
        std::size_t end = messages.find('\n', start);
        if (end == std::string::npos) {
            end = messages.size();
        }
        std::string_view message(messages.data() + start, end - start);
        if (message.starts_with("Error: ")) {
            message.remove_prefix(7);
        }
        if (!message.empty()) {
            line += (line.empty() ? "" : "; ") + std::string(message);
        }
        start = end + 1;
    }
    return line;
}

} // namespace

std::unique_ptr<PacketInput> PacketInput::open(const std::string &path, std::string &error) {
    const bool standardInput = path == "-";
    const int fd = standardInput ? dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        error = std::string("cannot start reading: ") + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    const std::string name = standardInput ? std::string("(standard input)") : path;
    // The converter's gzip reader inflates into a pipe that the packet
    // reader reads: what it writes, and whether the input was whole, are the
    // converter's. Content that is not gzip passes through unchanged.
    auto inflated = std::make_shared<Inflated>();
    std::thread inflating([fd, writeEnd = pipeEnds[1], name, inflated] {
        // A reader that stops early closes the pipe: the write then fails
        // with EPIPE instead of ending the program.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        char *text = nullptr;
        std::size_t length = 0;
        FILE *messages = open_memstream(&text, &length);
        if (messages == nullptr) {
            inflated->messages = "Error: cannot decompress: out of memory\n";
        } else {
            inflated->whole = pakvert_gunzip(fd, writeEnd, name.c_str(), "(pipe)", messages, {},
                                             GunzipInflater::Zlib) == Gunzip::Complete;
            std::fclose(messages);
            inflated->messages.assign(text, length);
            std::free(text);
        }
        close(writeEnd);
        close(fd);
    });
    gzFile gz = gzdopen(pipeEnds[0], "rb");
    if (gz == nullptr) {
        close(pipeEnds[0]);
        inflating.join();
        error = "cannot start reading";
        return nullptr;
    }
    return std::unique_ptr<PacketInput>(
        new PacketInput(name, gz, std::move(inflated), std::move(inflating)));
}

PacketInput::~PacketInput() {
    // Reading stopped early (a packet limit) on an input that may never
    // end: the inflater is left to the end of the program.
    gz_.reset();
    if (inflating_.joinable()) {
        inflating_.detach();
    }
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

std::string PacketInput::inflateError() {
    if (inflating_.joinable()) {
        inflating_.join(); // the pipe is at its end: the inflater has ended
    }
    if (inflated_->whole) {
        return {};
    }
    const std::string line = OneLine(inflated_->messages);
    return line.empty() ? "the input could not be decompressed whole" : line;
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

// Captures what the process writes to the standard error stream (the
// destination of util_log) while an instance lives.
#ifndef PAKVERT_TESTS_CAPTURED_STDERR_H
#define PAKVERT_TESTS_CAPTURED_STDERR_H

#include <cstdio>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testsupport {

// One util_log line: its level and its text.
using LogLine = std::pair<int, std::string>;

class CapturedStderr {
  public:
    CapturedStderr() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        if (file_ != nullptr) {
            dup2(fileno(file_), STDERR_FILENO);
        }
    }
    ~CapturedStderr() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    CapturedStderr(const CapturedStderr &) = delete;
    CapturedStderr &operator=(const CapturedStderr &) = delete;

    std::string text() const {
        std::fflush(stderr);
        std::string all;
        if (file_ == nullptr) {
            return all;
        }
        char chunk[4096];
        for (off_t offset = 0;;) {
            const ssize_t got = pread(fileno(file_), chunk, sizeof chunk, offset);
            if (got <= 0) {
                break;
            }
            all.append(chunk, static_cast<size_t>(got));
            offset += got;
        }
        return all;
    }

    // The captured text read as util_log lines ("level N: text"); a line of
    // another shape gets level -1 and its whole text.
    std::vector<LogLine> logLines() const {
        std::vector<LogLine> lines;
        const std::string all = text();
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) {
                end = all.size();
            }
            const std::string line = all.substr(start, end - start);
            int level = -1;
            int consumed = 0;
            if (std::sscanf(line.c_str(), "level %d: %n", &level, &consumed) == 1 && consumed > 0) {
                lines.emplace_back(level, line.substr(static_cast<size_t>(consumed)));
            } else {
                lines.emplace_back(-1, line);
            }
            start = end + 1;
        }
        return lines;
    }

  private:
    FILE *file_;
    int saved_ = -1;
};

} // namespace testsupport

#endif // PAKVERT_TESTS_CAPTURED_STDERR_H

// The logging, error-text and line-reading functions that the I/O and
// helper modules call: the least those modules need, in one small unit of
// its own so that each module still links alone.
#include "util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// strerror_r comes in two shapes (XSI returns a status, GNU a text that may
// not be the buffer); overloads pick the right reading for either.
[[maybe_unused]] const char *ErrorText(int status, const char *buffer) {
    return status == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char *ErrorText(const char *text, const char *) { return text; }

// util_getline's result for a stream that cannot be read: apart from -1,
// which util_kvsplit gives to a line that is not a pair.
constexpr int readFailure = -3;

bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Drops the comment and the white space before it and at the end.
void CutCommentAndTrail(char *line, char comment) {
    if (comment != '\0') {
        if (char *start = std::strchr(line, comment)) {
            *start = '\0';
        }
    }
    size_t length = std::strlen(line);
    while (length > 0 && IsLineSpace(line[length - 1])) {
        line[--length] = '\0';
    }
}

// Reads the rest of an over-long line; false when the stream fails.
bool DropRestOfLine(FILE *fp) {
    int c;
    while ((c = std::fgetc(fp)) != EOF) {
        if (c == '\n') {
            return true;
        }
    }
    return !std::ferror(fp);
}

} // namespace

extern "C" {

void util_log(int level, const char *format, ...) {
    const int savedErrno = errno;
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list sizing;
    va_copy(sizing, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (length >= 0) {
        // One write of the whole line keeps lines of several threads apart.
        std::string line = "level " + std::to_string(level) + ": ";
        const size_t prefix = line.size();
        line.resize(prefix + static_cast<size_t>(length) + 1);
        std::vsnprintf(line.data() + prefix, static_cast<size_t>(length) + 1, format, arguments);
        line.back() = '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    va_end(arguments);
    errno = savedErrno;
}

const char *syserrmsg(int error) {
    thread_local char buffer[256];
    const int savedErrno = errno;
    const char *text = ErrorText(strerror_r(error, buffer, sizeof buffer), buffer);
    if (text == nullptr) {
        std::snprintf(buffer, sizeof buffer, "error %d", error);
        text = buffer;
    }
    errno = savedErrno;
    return text;
}

int util_getline(FILE *fp, char *buffer, int buflen, char comment, int *lineno) {
    if (fp == nullptr || buffer == nullptr || buflen < 2) {
        errno = EINVAL;
        return -1;
    }
    while (true) {
        if (std::fgets(buffer, buflen, fp) == nullptr) {
            return std::ferror(fp) ? readFailure : 1;
        }
        if (lineno != nullptr) {
            ++*lineno;
        }
        const size_t length = std::strlen(buffer);
        const bool complete = length > 0 && buffer[length - 1] == '\n';
        if (!complete && length == static_cast<size_t>(buflen) - 1 && !std::feof(fp)) {
            // Not the input's last line without a newline: it goes on.
            const int next = std::fgetc(fp);
            if (next != EOF && next != '\n') {
                if (!DropRestOfLine(fp)) {
                    return readFailure;
                }
                buffer[0] = '\0';
                errno = EOVERFLOW;
                return -2;
            }
            if (next == EOF && std::ferror(fp)) {
                return readFailure;
            }
        }
        CutCommentAndTrail(buffer, comment);
        const char *text = buffer;
        while (*text == ' ' || *text == '\t') {
            ++text;
        }
        if (*text != '\0') {
            return 0;
        }
    }
}

} // extern "C"

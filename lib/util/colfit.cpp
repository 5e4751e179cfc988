// Text wrapped at a column width, with an optional continuation mark on
// broken lines.
#include "util.h"

#include <cerrno>
#include <cstdio>

namespace {

// Printable ASCII, the blank included; decided without the locale so that
// the same mark is accepted everywhere.
bool IsPrintable(char c) { return c >= ' ' && c <= '~'; }

// The argument code of util_colfit, 0 when the arguments are usable.
int CheckArguments(const FILE *fp, const char *text, int width, char cont) {
    if (fp == nullptr) {
        return -1;
    }
    if (text == nullptr) {
        return -2;
    }
    if (width < 1) {
        return -3;
    }
    if (cont != '\0' && !IsPrintable(cont)) {
        return -4;
    }
    return 0;
}

} // namespace

extern "C" {

int util_colfit(FILE *fp, const char *text, int len, char cont) {
    // One column is kept for the continuation mark; the lowest len would
    // overflow an int when one is taken from it.
    const int width = cont != '\0' ? (len < 1 ? 0 : len - 1) : len;
    if (const int code = CheckArguments(fp, text, width, cont); code != 0) {
        errno = EINVAL;
        return code;
    }
    int column = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (column != 0 && column % width == 0) {
            if (cont != '\0') {
                std::fputc(cont, fp);
            }
            std::fputc('\n', fp);
            column = 0;
        }
        std::fputc(*c, fp);
        column = *c == '\n' ? 0 : column + 1;
    }
    if (column != 0) {
        std::fputc('\n', fp);
    }
    std::fflush(fp);
    return std::ferror(fp) ? -5 : 0;
}

} // extern "C"

// The next identifier/value pair of a configuration file.
#include "util.h"

#include <cerrno>

namespace {

constexpr int lineSize = 1024;
constexpr int maxTokens = 3; // a third token shows that the line is not a pair

// The pair returned points into this line until the next call.
char line[lineSize];
char *token[maxTokens];

} // namespace

extern "C" {

int util_kvsplit(FILE *fp, int *lineno, char **identifier, char **value) {
    if (identifier == nullptr || value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int status = util_getline(fp, line, lineSize, '#', lineno);
    if (status != 0) {
        return status;
    }
    if (util_parse(line, token, "= \t\"", maxTokens, '"') != 2) {
        errno = EINVAL;
        return -1;
    }
    *identifier = token[0];
    *value = token[1];
    return 0;
}

} // extern "C"

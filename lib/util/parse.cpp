// Tokenizers: strtok_r splitting with blanks kept inside quoted stretches,
// into a caller's argv or into a list, and host[:port] specifications.
#include "util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Stands in for a quoted blank while the text is split, so that a blank
// delimiter does not cut a quoted stretch.
constexpr char protectedBlank = static_cast<char>(0xFF);

// The size of the caller's server buffer of utilParseServer.
constexpr size_t serverBufferSize = 4096;

struct FreeDeleter {
    void operator()(char *pointer) const { std::free(pointer); }
};

// A quote opens a stretch and the next one closes it; an unmatched quote
// protects every blank to the end of the text.
void SaveBlanks(char *text, char quote) {
    int quotes = 0;
    for (; *text != '\0'; ++text) {
        if (*text == quote) {
            if (++quotes == 2) {
                quotes = 0;
            }
        } else if (quotes == 1 && *text == ' ') {
            *text = protectedBlank;
        }
    }
}

void RestoreBlanks(char *token) {
    for (; *token != '\0'; ++token) {
        if (*token == protectedBlank) {
            *token = ' ';
        }
    }
}

// The shared body of utilParse and util_sparse; max_tokens is already known
// to be positive.
int SplitIntoArgv(char *input, char **argv, const char *delimiters, int max_tokens, char quote) {
    if (quote != '\0') {
        SaveBlanks(input, quote);
    }
    char *position = nullptr;
    int count = 0;
    char *token = strtok_r(input, delimiters, &position);
    while (true) {
        argv[count] = token;
        if (token == nullptr) {
            break;
        }
        if (quote != '\0') {
            RestoreBlanks(token);
        }
        if (++count >= max_tokens) {
            break;
        }
        token = strtok_r(nullptr, delimiters, &position);
    }
    return count;
}

} // namespace

extern "C" {

LNKLST *utilStringTokenList(const char *input, const char *delimiters, char quote) {
    if (input == nullptr || delimiters == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    LNKLST *list = listCreate();
    if (list == nullptr) {
        return nullptr;
    }
    std::unique_ptr<char, FreeDeleter> copy(strdup(input));
    if (!copy) {
        listDestroy(list);
        return nullptr;
    }
    if (quote != '\0') {
        SaveBlanks(copy.get(), quote);
    }
    char *position = nullptr;
    for (char *token = strtok_r(copy.get(), delimiters, &position); token != nullptr;
         token = strtok_r(nullptr, delimiters, &position)) {
        RestoreBlanks(token);
        const size_t length = std::strlen(token) + 1;
        if (!listAppend(list, token, static_cast<UINT32>(length))) {
            listDestroy(list);
            return nullptr;
        }
    }
    return list;
}

int utilParse(char *input, char **argv, const char *delimiters, int max_tokens, char quote) {
    if (max_tokens <= 0 || input == nullptr || argv == nullptr || delimiters == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return SplitIntoArgv(input, argv, delimiters, max_tokens, quote);
}

int util_parse(char *input, char **argv, const char *delimiters, int max_tokens, char quote) {
    return utilParse(input, argv, delimiters, max_tokens, quote);
}

int util_sparse(char *input, char **argv, const char *delimiters, int max_tokens) {
    if (max_tokens <= 0) {
        std::fputs("sparse: illegal 'max_tokens'\n", stderr);
        return -1;
    }
    if (input == nullptr || argv == nullptr || delimiters == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return SplitIntoArgv(input, argv, delimiters, max_tokens, '\0');
}

BOOL utilParseServer(char *string, char *pserver, int *pport) {
    if (string == nullptr || pserver == nullptr) {
        errno = EINVAL;
        return FALSE;
    }
    char *tokens[2] = {nullptr, nullptr};
    const int count = utilParse(string, tokens, ":", 2, '\0');
    if (count <= 0) {
        return FALSE;
    }
    // strncpy cuts an over-long host and zero-fills the rest of the buffer;
    // the last byte is set apart so the host is always terminated.
    std::strncpy(pserver, tokens[0], serverBufferSize - 1);
    pserver[serverBufferSize - 1] = '\0';
    if (count == 1) {
        return TRUE;
    }
    // Read like atoi (leading blanks, sign, leading digits), but a value
    // that does not fit in an int is refused rather than wrapped into some
    // other port.
    errno = 0;
    const long port = std::strtol(tokens[1], nullptr, 10);
    if (port <= 0 || port > INT_MAX || errno == ERANGE) {
        return FALSE;
    }
    if (pport != nullptr) {
        *pport = static_cast<int>(port);
    }
    return TRUE;
}

} // extern "C"

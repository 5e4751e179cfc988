// The tokenizers utilParse, util_sparse and utilStringTokenList on arbitrary
// text, delimiters and quote characters. Besides memory safety the target
// checks what the three promise: no empty token, no delimiter inside a
// token (a quoted blank aside), at most max_tokens tokens in argv, and the
// same tokens from the list as from argv.
//
// Input layout:
//   byte 0     max_tokens = byte % 20 - 1 (so -1 and 0 are tried too)
//   byte 1     quote character (0: none)
//   byte 2     number of delimiter bytes that follow, modulo 8
//   next n     the delimiters (a NUL ends the set early)
//   the rest   the text to split, up to its first NUL byte
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "util.h"

namespace {

constexpr char ProtectedBlank = static_cast<char>(0xFF);

std::string restored(const char *token) {
    std::string text(token);
    for (char &c : text) {
        if (c == ProtectedBlank)
            c = ' ';
    }
    return text;
}

// blanksRestored: the token had its protected blanks (0xFF, quoted or
// already in the input) turned back into blanks, so a blank delimiter may
// stand inside it.
void checkToken(const char *token, const char *delimiters, bool blanksRestored) {
    fuzz::check(token != nullptr && *token != '\0', "empty token");
    for (const char *c = token; *c != '\0'; ++c) {
        if (blanksRestored && *c == ' ')
            continue;
        fuzz::check(std::strchr(delimiters, *c) == nullptr, "delimiter inside a token");
    }
}

// Splits a copy of text into an argv of exactly max_tokens entries; returns
// the tokens with protected blanks shown as blanks.
std::vector<std::string> splitIntoArgv(const char *text, const char *delimiters, int maxTokens,
                                       char quote, bool sparse) {
    auto copy = fuzz::terminated(reinterpret_cast<const std::uint8_t *>(text), std::strlen(text));
    std::unique_ptr<char *[]> argv(new char *[maxTokens > 0 ? maxTokens : 1]);
    errno = 0;
    const int count = sparse ? util_sparse(copy.get(), argv.get(), delimiters, maxTokens)
                             : utilParse(copy.get(), argv.get(), delimiters, maxTokens, quote);
    if (maxTokens <= 0) {
        fuzz::check(count == -1, "a bad max_tokens is not refused");
        fuzz::check(sparse || errno == EINVAL, "a bad max_tokens without EINVAL");
        return {};
    }
    fuzz::check(count >= 0 && count <= maxTokens, "token count out of range");
    if (count < maxTokens)
        fuzz::check(argv[count] == nullptr, "no null after the last token");
    std::vector<std::string> tokens;
    for (int k = 0; k < count; ++k) {
        checkToken(argv[k], delimiters, quote != '\0');
        tokens.push_back(restored(argv[k]));
    }
    return tokens;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3)
        return 0;
    const int maxTokens = data[0] % 20 - 1;
    const char quote = static_cast<char>(data[1]);
    const std::size_t delimiterCount = data[2] % 8;
    if (size < 3 + delimiterCount)
        return 0;
    auto delimiters = fuzz::terminated(data + 3, delimiterCount);
    auto text = fuzz::terminated(data + 3 + delimiterCount, size - 3 - delimiterCount);

    const auto parsed = splitIntoArgv(text.get(), delimiters.get(), maxTokens, quote, false);
    const auto sparse = splitIntoArgv(text.get(), delimiters.get(), maxTokens, '\0', true);
    if (quote == '\0')
        fuzz::check(parsed == sparse, "util_sparse differs from utilParse without quoting");

    const std::string before(text.get());
    LNKLST *list = utilStringTokenList(text.get(), delimiters.get(), quote);
    fuzz::check(list != nullptr, "no token list");
    fuzz::check(before == text.get(), "utilStringTokenList changed its input");
    std::vector<std::string> listed;
    for (LNKLST_NODE *node = listFirstNode(list); node != nullptr; node = listNextNode(node)) {
        const char *token = static_cast<const char *>(node->payload);
        fuzz::check(node->length == std::strlen(token) + 1, "node length is not token + 1");
        // The list restores blanks whether or not a quote character was given.
        checkToken(token, delimiters.get(), true);
        listed.push_back(token);
    }
    fuzz::check(listCount(list) == listed.size(), "list count differs from its nodes");
    listDestroy(list);

    // argv holds the list's first max_tokens tokens.
    for (std::size_t k = 0; k < parsed.size(); ++k)
        fuzz::check(k < listed.size() && parsed[k] == listed[k], "argv differs from the list");
    if (maxTokens > 0 && parsed.size() < static_cast<std::size_t>(maxTokens))
        fuzz::check(parsed.size() == listed.size(), "argv stopped before the last token");
    return 0;
}

// The configuration pair reader util_kvsplit (with util_getline beneath it)
// over an arbitrary file, read pair after pair to its end.
//
// Input: the file's bytes.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::File input = fuzz::openBytes(data, size);
    int lineno = 0;
    // Every call reads at least one line or ends the input.
    for (std::size_t calls = 0; calls <= size + 1; ++calls) {
        char *identifier = nullptr;
        char *value = nullptr;
        const int previousLine = lineno;
        const int status = util_kvsplit(input.get(), &lineno, &identifier, &value);
        if (status == 1)
            return 0;
        fuzz::check(status == 0 || status == -1 || status == -2, "unexpected status");
        fuzz::check(lineno > previousLine, "a call read no line");
        if (status == 0) {
            fuzz::check(identifier != nullptr && value != nullptr, "pair without its fields");
            fuzz::check(*identifier != '\0' && *value != '\0', "empty field");
            fuzz::check(std::strchr(identifier, '=') == nullptr && std::strchr(value, '=') == nullptr,
                        "separator inside a field");
        }
    }
    fuzz::fail("the reader did not reach the end of the input");
}

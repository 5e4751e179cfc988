// The converter's leap-second loader on an arbitrary leap-second file, read
// afresh for every input. Every entry it accepts must be found again by its
// own moment.
//
// Input: the file's bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "kit.h"
#include "leapseconds.h"

namespace {

fuzz::MemoryFile &leapFile() {
    static fuzz::MemoryFile file("leapseconds");
    return file;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Mode 1: format errors are reported, not ended on.
    init_qlib2(1);
    setenv(LEAPSECONDS_ENV, leapFile().path().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    leapFile().assign(data, size);
    leap_second_table_reset_for_tests();
    const int status = init_leap_second_table_local();
    fuzz::check(status == 0 || status == -1 || status == -4, "unexpected load status");
    fuzz::check(init_leap_second_table_local() == status, "a second load differs");
    const lstable &table = lstable_local;
    fuzz::check(table.nleapseconds >= 0 && table.nleapseconds <= MAX_LEAPSECONDS,
                "entry count out of range");
    for (int k = 0; k < table.nleapseconds; ++k) {
        const LSINFO &entry = table.lsinfo[k];
        fuzz::check(entry.leap_value == 1 || entry.leap_value == -1, "leap value not +1 or -1");
        if (!std::isfinite(entry.nepoch))
            continue;
        const LSINFO *found = is_leap_second_n(entry.nepoch);
        fuzz::check(found != nullptr && std::floor(found->nepoch) == std::floor(entry.nepoch),
                    "an entry is not found by its own moment");
    }
    return 0;
}

/*
 * Reads the comma-separated names in PAKVERT_TEST_HOLDS once, into a mask with bit k set for
 * HoldNames[k], and answers every query from that mask.
 */
#include "holds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

// In the enumerators' order, so a name's index is its Hold's bit: "reader-until-end" is index 3,
// bit 8.
constexpr const char *HoldNames[] = {
    "inflater-at-damage",       "inflater-at-retry",    "reader-until-retry", "reader-until-end",
    "handover-until-ahead-end", "ahead-until-handover", "zlib-one-at-a-time",
};
// Fails the build when a hold is added to the enumeration but not here.
static_assert(std::size(HoldNames) == static_cast<size_t>(Hold::ZlibOneAtATime) + 1);

unsigned holdsWanted() {
    const char *given = std::getenv("PAKVERT_TEST_HOLDS");
    unsigned wanted = 0;
    std::string_view rest = given != nullptr ? given : "";
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        bool known = false;
        for (size_t k = 0; k < std::size(HoldNames); ++k) {
            if (name == HoldNames[k]) {
                wanted |= 1u << k;
                known = true;
            }
        }
        // A test that misspells a hold sees this among the messages it compares.
        if (!known)
            std::fprintf(stderr, "Warning: PAKVERT_TEST_HOLDS: unknown hold %.*s\n",
                         static_cast<int>(name.size()), name.data());
        // An empty name, as between two commas, matches nothing and is warned of.
        rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
    return wanted;
}

} // namespace

bool pakvert_holding(Hold hold) {
    // Parsed on the first call only; later changes to the environment are not seen.
    static const unsigned wanted = holdsWanted();
    return (wanted & (1u << static_cast<unsigned>(hold))) != 0;
}

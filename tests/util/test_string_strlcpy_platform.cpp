// The library's strlcpy where the C library declares a strlcpy of its own
// that returns a length (BSD; glibc 2.38 and later). On glibc the declaration
// is repeated here as glibc makes it, so that this file reads util.h after a
// conflicting platform strlcpy also where the installed glibc lacks one.
#include <string.h>

#if defined(__GLIBC__) && !defined(strlcpy)
extern "C" size_t strlcpy(char *__restrict dest, const char *__restrict src, size_t n) noexcept;
#endif

#include "util.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(StrlcpyWithPlatformDeclaration, CallersStillGetTheDestinationBack) {
    static_assert(std::is_same_v<decltype(strlcpy(nullptr, nullptr, 0)), char *>);
    char buffer[8];
    char *result = strlcpy(buffer, "abcdef", 4);
    EXPECT_EQ(result, buffer);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(strlcpy(buffer, "abc", 0), nullptr);
}

} // namespace

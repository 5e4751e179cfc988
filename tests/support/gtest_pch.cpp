// The owner of the test programs' precompiled GoogleTest header (see
// ../CMakeLists.txt); it holds no tests.
#include <gtest/gtest.h>

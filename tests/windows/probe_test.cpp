// The COM probe against the classes Wine or Windows registers.
#include "windows_pipes.hpp"

#include <gtest/gtest.h>

namespace qhr {
namespace {

TEST(ComProbe, RegisteredClassIsCreated) {
    // The free-threaded marshaler's class, registered for in-process use.
    auto r = probe_com_class("00000323-0000-0000-C000-000000000046");
    ASSERT_TRUE(r) << r.error().alternate();
    EXPECT_EQ(*r, "0x00000000");
}

TEST(ComProbe, UnknownClassIsNotRegistered) {
    auto r = probe_com_class("01234567-89ab-cdef-0123-456789abcdef");
    ASSERT_TRUE(r) << r.error().alternate();
    EXPECT_EQ(*r, "0x80040154");
}

} // namespace
} // namespace qhr

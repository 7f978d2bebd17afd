#include "windows_pipes.hpp"

#include <gtest/gtest.h>

namespace qhr {
namespace {

TEST(ClassId, TextForm) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"00000000-0000-0000-C000-000000000046", true},
        {"01234567-89ab-CDEF-0123-456789abcdef", true},
        {"{00000000-0000-0000-C000-000000000046}", false},
        {"00000000-0000-0000-C000-00000000004", false},
        {"00000000-0000-0000-C000-0000000000460", false},
        {"0000000-00000-0000-C000-000000000046", false},
        {"00000000-0000-0000-C000-00000000004g", false},
        {"00000000-0000-0000-C000_000000000046", false},
        {"", false},
        {"not-a-guid", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_class_id(c.text), c.ok) << c.text;
    }
}

TEST(ClassId, ProbeRefusesText) {
    auto r = probe_com_class("not-a-guid");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a class id: not-a-guid");
}

TEST(DllSearch, Hardens) {
    EXPECT_TRUE(harden_dll_search());
}

} // namespace
} // namespace qhr

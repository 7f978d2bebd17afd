// What the question box and the mark are on every platform: the box's text,
// the mark's place, the click grace and the box thread's message filter.
#include "windows_question.hpp"

#include <gtest/gtest.h>

namespace qhr {
namespace {

using namespace std::chrono_literals;

TEST(QuestionBoxText, ThreeParagraphsWithTheSeconds) {
    EXPECT_EQ(question_text(60),
              "Someone signed in to this computer through SSH, as an administrator, asks to see "
              "and control this screen with QuorSSH.\n\nAllow it? Only a click on Yes allows "
              "it.\n\nNo is chosen if this is not answered within 60 seconds.");
    EXPECT_EQ(MARK_TEXT.size(), 89u);
}

TEST(StopMarkPlace, CentredOrAtTheLeftEdge) {
    EXPECT_EQ(mark_x(1920), 630);
    EXPECT_EQ(mark_x(1921), 630);
    EXPECT_EQ(mark_x(661), 0);
    EXPECT_EQ(mark_x(660), 0);
    EXPECT_EQ(mark_x(600), 0);
    EXPECT_EQ(mark_x(0), 0);
}

TEST(ClickGrace, OneAndAHalfSeconds) {
    EXPECT_FALSE(grace_passed(0ns));
    EXPECT_FALSE(grace_passed(1499999999ns));
    EXPECT_TRUE(grace_passed(1500ms));
    EXPECT_TRUE(grace_passed(2s));
}

TEST(QuestionMessageFilter, OnlyNoFromTheKeyboardAndClicksAfterTheGrace) {
    struct Case {
        std::uint32_t message;
        std::uintptr_t wparam;
        bool before_grace;
        bool after_grace;
    };
    const Case cases[] = {
        // Clicks, client and non-client, the X buttons among them.
        {0x201, 0, false, true}, // WM_LBUTTONDOWN
        {0x202, 0, false, true}, // WM_LBUTTONUP
        {0x209, 0, false, true}, // WM_MBUTTONDBLCLK
        {0x20B, 0, false, true}, // WM_XBUTTONDOWN
        {0x20D, 0, false, true}, // WM_XBUTTONDBLCLK
        {0xA1, 0, false, true},  // WM_NCLBUTTONDOWN
        {0xA9, 0, false, true},  // WM_NCMBUTTONDBLCLK
        {0xAB, 0, false, true},  // WM_NCXBUTTONDOWN
        {0xAD, 0, false, true},  // WM_NCXBUTTONDBLCLK
        // Between and beside the click ranges: passed on.
        {0x200, 0, true, true}, // WM_MOUSEMOVE
        {0x20A, 0, true, true}, // WM_MOUSEWHEEL
        {0x20E, 0, true, true}, // WM_MOUSEHWHEEL
        {0xA0, 0, true, true},  // WM_NCMOUSEMOVE
        {0xAA, 0, true, true},
        {0xAE, 0, true, true},
        // Keys: only Escape and N.
        {0x100, 0x1B, true, true},   // WM_KEYDOWN Escape
        {0x100, 0x4E, true, true},   // WM_KEYDOWN N
        {0x101, 0x4E, true, true},   // WM_KEYUP N
        {0x104, 0x4E, true, true},   // WM_SYSKEYDOWN N
        {0x105, 0x1B, true, true},   // WM_SYSKEYUP Escape
        {0x100, 0x59, false, false}, // Y
        {0x100, 0x0D, false, false}, // Enter
        {0x100, 0x20, false, false}, // Space
        {0x100, 0x09, false, false}, // Tab
        {0x104, 0x73, false, false}, // Alt+F4
        {0x100, 0x6E, false, false}, // a key code of 0x6E is not N
        // Characters: Escape, N and n.
        {0x102, 0x1B, true, true},
        {0x102, 'N', true, true},
        {0x102, 'n', true, true},
        {0x106, 'n', true, true},
        {0x109, 'N', true, true},
        {0x102, 'y', false, false},
        {0x102, '\r', false, false},
        {0x102, ' ', false, false},
        {0x106, 'y', false, false},
        // Dead characters and 0x108: always swallowed.
        {0x103, 'n', false, false},
        {0x107, 'n', false, false},
        {0x108, 'n', false, false},
        // Everything else goes on.
        {0x111, 6, true, true}, // WM_COMMAND IDYES
        {0x0F, 0, true, true},  // WM_PAINT
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "message 0x" << c.message << " wParam 0x" << c.wparam);
        EXPECT_EQ(question_message_passes(c.message, c.wparam, false), c.before_grace);
        EXPECT_EQ(question_message_passes(c.message, c.wparam, true), c.after_grace);
    }
}

} // namespace
} // namespace qhr

#include "server.hpp"

#include <gtest/gtest.h>

#include "stream_fakes.hpp"

namespace qhr {
namespace {

using testing::RecordingInjector;
using testing::RecordingWriter;


// The messages a writer received, decoded again.
std::vector<InputMessage> messages_of(const std::vector<std::uint8_t>& bytes) {
    std::vector<InputMessage> out;
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
        auto m = decode_input_message(rest);
        EXPECT_TRUE(m && *m);
        if (!m || !*m) {
            break;
        }
        out.push_back(**m);
        rest = rest.subspan(encode_input_message(**m).size());
    }
    return out;
}

using Event = std::variant<rdp::KeyboardEvent, rdp::MouseEvent>;

struct Case {
    Event event;
    std::optional<InputMessage> link; // what LinkInput writes on 1920 x 1080
    const char* direct;               // what DirectInput injects, or nullptr
};

TEST(InputHandlers, MappingTable) {
    const Case cases[] = {
        {rdp::KeyPressed{0x1E, false}, Key{0x1E, false, true}, "key 0x1e false true"},
        {rdp::KeyReleased{0x48, true}, Key{0x48, true, false}, "key 0x48 true false"},
        {rdp::UnicodePressed{0x20AC}, Unicode{0x20AC, true}, "unicode 0x20ac true"},
        {rdp::UnicodeReleased{0xD83D}, Unicode{0xD83D, false}, "unicode 0xd83d false"},
        {rdp::Synchronize{0x7}, std::nullopt, nullptr},
        {rdp::MouseMove{100, 200}, Move{100, 200}, "move on 1920x1080 to 100,200"},
        {rdp::MouseMove{5000, 5000}, Move{1919, 1079}, "move on 1920x1080 to 1919,1079"},
        {rdp::RightPressed{}, Button{1, true}, "button 1 true"},
        {rdp::RightReleased{}, Button{1, false}, "button 1 false"},
        {rdp::LeftPressed{}, Button{0, true}, "button 0 true"},
        {rdp::LeftReleased{}, Button{0, false}, "button 0 false"},
        {rdp::MiddlePressed{}, Button{2, true}, "button 2 true"},
        {rdp::MiddleReleased{}, Button{2, false}, "button 2 false"},
        {rdp::Button4Pressed{}, Button{3, true}, "button 3 true"},
        {rdp::Button4Released{}, Button{3, false}, "button 3 false"},
        {rdp::Button5Pressed{}, Button{4, true}, "button 4 true"},
        {rdp::Button5Released{}, Button{4, false}, "button 4 false"},
        {rdp::VerticalScroll{-3000}, Wheel{-2400, 0}, "wheel -2400 0"},
        {rdp::VerticalScroll{120}, Wheel{120, 0}, "wheel 120 0"},
        {rdp::Scroll{120, 9999}, Wheel{2400, 120}, "wheel 2400 120"},
        {rdp::Scroll{-2147483647 - 1, 2147483647}, Wheel{2400, -2400}, "wheel 2400 -2400"},
        {rdp::RelativeMove{5, -5}, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        auto* writer = new RecordingWriter();
        LinkInput link(InputWriter{std::unique_ptr<ByteWriter>(writer)}, 1920, 1080);
        RecordingInjector injector;
        DirectInput direct(1920, 1080, 1920, 1080, injector);
        if (const auto* k = std::get_if<rdp::KeyboardEvent>(&c.event)) {
            link.keyboard(*k);
            direct.keyboard(*k);
        } else {
            link.mouse(std::get<rdp::MouseEvent>(c.event));
            direct.mouse(std::get<rdp::MouseEvent>(c.event));
        }
        auto written = messages_of(writer->written);
        if (c.link) {
            ASSERT_EQ(written.size(), 1u);
            EXPECT_TRUE(written[0] == *c.link);
        } else {
            EXPECT_TRUE(written.empty());
        }
        if (c.direct) {
            EXPECT_EQ(injector.events, std::vector<std::string>{c.direct});
        } else {
            EXPECT_TRUE(injector.events.empty());
        }
    }
}

TEST(InputHandlers, ClampsAtTheEdges) {
    EXPECT_EQ(clamp_to_screen(5, 0), 0);
    EXPECT_EQ(clamp_to_screen(0, 1), 0);
    EXPECT_EQ(clamp_to_screen(65535, 65535), 65534);
    RecordingInjector injector;
    // Scaled by the first size, clamped to the second.
    DirectInput direct(1920, 1080, 800, 600, injector);
    direct.mouse(rdp::MouseMove{1000, 1000});
    EXPECT_EQ(injector.events, std::vector<std::string>{"move on 1920x1080 to 799,599"});
}

TEST(InputHandlers, LinkDropsEverythingAfterAFailedWrite) {
    auto* writer = new RecordingWriter();
    writer->fail_after = 0;
    LinkInput link(InputWriter{std::unique_ptr<ByteWriter>(writer)}, 1920, 1080);
    link.mouse(rdp::LeftPressed{});
    EXPECT_TRUE(link.writer().broken);
    std::size_t writes = writer->writes;
    link.mouse(rdp::LeftReleased{});
    link.keyboard(rdp::KeyPressed{0x1E, false});
    EXPECT_EQ(writer->writes, writes);
}

} // namespace
} // namespace qhr

// Writes the seed corpora that the tests' own fixtures give: the viewer's
// PDUs of the scripted sign-in, link messages, planar streams of the desktop
// picture and bulk-compressed packets; and those that a recorded xfreerdp
// sign-in gives (record_signin made it). Each seed starts with what its
// harness reads first (a choice byte or a chunking seed). Run by hand:
//   make_seeds fuzz/corpus tests/data fuzz/xfreerdp-signin.bin
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link.hpp"
#include "question.hpp"
#include "rdp/codec/mppc.hpp"
#include "rdp/codec/planar.hpp"
#include "rdp_client_pdus.hpp"

namespace {

namespace fs = std::filesystem;
using rdp::Bytes;
using namespace rdp_test;

fs::path root;

void seed(const std::string& target, const std::string& name, const Bytes& head,
          const Bytes& body) {
    fs::create_directories(root / target);
    const std::string file = name.starts_with("xfreerdp-") ? name : "fixture-" + name;
    std::ofstream out(root / target / file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    out.write(reinterpret_cast<const char*>(body.data()),
              static_cast<std::streamsize>(body.size()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        rdp::put_bytes(out, p);
    }
    return out;
}

constexpr std::uint16_t USER = 1003 + 1 + 2;

// The viewer's side of a whole sign-in, as the scripted viewers of the tests
// send it.
Bytes sign_in_stream() {
    Bytes out = connection_request(rdp::PROTOCOL_SSL);
    rdp::put_bytes(out, connect_initial(client_blocks()));
    rdp::put_bytes(out, erect_domain());
    rdp::put_bytes(out, attach_user());
    for (std::uint16_t ch : {USER, rdp::IO_CHANNEL_ID, std::uint16_t(1004), std::uint16_t(1005)}) {
        rdp::put_bytes(out, channel_join(USER, ch));
    }
    rdp::put_bytes(out, send_data(USER, rdp::IO_CHANNEL_ID, client_info(u"tester", u"secret")));
    rdp::put_bytes(out, send_data(USER, rdp::IO_CHANNEL_ID, confirm_active(USER)));
    rdp::put_bytes(out, send_data(USER, rdp::IO_CHANNEL_ID, synchronize_pdu(USER)));
    rdp::put_bytes(
        out, send_data(USER, rdp::IO_CHANNEL_ID, control_pdu(USER, rdp::CTRLACTION_COOPERATE)));
    rdp::put_bytes(out, send_data(USER, rdp::IO_CHANNEL_ID,
                                  control_pdu(USER, rdp::CTRLACTION_REQUEST_CONTROL)));
    rdp::put_bytes(out, send_data(USER, rdp::IO_CHANNEL_ID, font_list_pdu(USER)));
    return out;
}

Bytes slow_input() {
    // A key press and a move.
    return hex("02 00 00 00  00 00 00 00 04 00 00 00 1e 00 00 00"
               "00 00 00 00 01 80 00 08 10 00 20 00");
}

void rdp_seeds() {
    const Bytes session = cat({
        hex("04 04 00 1e"),                      // fast-path key press
        hex("08 0b 20 00 08 10 00 20 00 00 1e"), // fast-path move and key
        send_data(USER, rdp::IO_CHANNEL_ID, share_data(USER, rdp::PDUTYPE2_INPUT, slow_input())),
        send_data(USER, rdp::IO_CHANNEL_ID,
                  share_data(USER, rdp::PDUTYPE2_REFRESH_RECT,
                             hex("01 00 00 00 00 00 00 00 ff ff ff ff"))),
        send_data(USER, rdp::IO_CHANNEL_ID,
                  share_data(USER, rdp::PDUTYPE2_SUPPRESS_OUTPUT, hex("01 00 00 00"))),
        send_data(USER, rdp::IO_CHANNEL_ID, share_data(USER, rdp::PDUTYPE2_SHUTDOWN_REQUEST, {})),
        hex("03 00 00 09 02 f0 80 21 80"), // disconnect provider ultimatum
    });
    const Bytes whole = cat({sign_in_stream(), session});
    seed("rdp_sequence_fuzzer", "sign-in", {0, 0, 0, 1}, whole);
    seed("rdp_sequence_fuzzer", "sign-in-bytewise", {0, 0, 0, 0}, whole);
    seed("pdu_framing_fuzzer", "sign-in", {0, 0, 0, 3}, whole);
    seed("pdu_framing_fuzzer", "session-by-hint", {0, 0, 0, 1}, session);
    seed("pdu_framing_fuzzer", "session-exact", {0, 0, 0, 2}, session);

    seed("rdp_pdu_fuzzer", "connection-request", {0}, connection_request(rdp::PROTOCOL_SSL));
    seed("rdp_pdu_fuzzer", "x224-data", {1}, attach_user());
    const Bytes initial = connect_initial(client_blocks());
    seed("rdp_pdu_fuzzer", "connect-initial", {2}, Bytes(initial.begin() + 7, initial.end()));
    seed("rdp_pdu_fuzzer", "client-data", {4}, client_blocks());
    const Bytes join = channel_join(USER, 1003);
    seed("rdp_pdu_fuzzer", "mcs-join", {5}, Bytes(join.begin() + 7, join.end()));
    seed("rdp_pdu_fuzzer", "client-info", {6}, client_info(u"tester", u"secret", u"home"));
    seed("rdp_pdu_fuzzer", "share-control", {7}, confirm_active(USER));
    const Bytes sync = synchronize_pdu(USER);
    seed("rdp_pdu_fuzzer", "share-data", {8}, Bytes(sync.begin() + 6, sync.end()));
    seed("rdp_pdu_fuzzer", "control", {9}, hex("04 00 00 00 00 00 00 00"));
    const Bytes confirm = confirm_active(USER);
    seed("rdp_pdu_fuzzer", "confirm-active", {10}, Bytes(confirm.begin() + 6, confirm.end()));
    seed("rdp_pdu_fuzzer", "layers-share", {11},
         send_data(USER, rdp::IO_CHANNEL_ID, font_list_pdu(USER)));
    seed("rdp_pdu_fuzzer", "layers-connect", {12}, initial);
    seed("rdp_pdu_fuzzer", "round-trip", {13}, client_info(u"user", u"pass"));

    seed("rdp_input_fuzzer", "slow-path", {0}, slow_input());
    seed("rdp_input_fuzzer", "fast-path", {1}, hex("08 0b 20 00 08 10 00 20 00 00 1e"));
    seed("rdp_input_fuzzer", "session-slow", {2},
         send_data(USER, rdp::IO_CHANNEL_ID, share_data(USER, rdp::PDUTYPE2_INPUT, slow_input())));
    seed("rdp_input_fuzzer", "session-fast", {3}, hex("04 04 00 1e"));
    seed("rdp_input_fuzzer", "round-trip", {4},
         hex("00 00 00 1e 00 02 10 00 20 00 03 01 00 00 00"));
}

void link_seeds() {
    qhr::Picture picture;
    for (std::uint16_t i = 0; i < 3; ++i) {
        qhr::Part part{{static_cast<std::uint16_t>(i * 5), 2, 3, 2}, Bytes(3 * 2 * 4)};
        for (std::size_t b = 0; b < part.pixels.size(); ++b) {
            part.pixels[b] = static_cast<std::uint8_t>(b * 11 + i);
        }
        picture.parts.push_back(part);
    }
    seed("link_frames_fuzzer", "hello-then-pictures", {0, 0, 0, 0x10},
         cat({qhr::encode_frame_message(qhr::Hello{1, 32, 24}),
              qhr::encode_frame_message(qhr::NoChange{}), qhr::encode_frame_message(picture)}));
    // A screen of 32 x 24 from the seed: (seed >> 1) % 64 and (seed >> 16) % 64.
    seed("link_frames_fuzzer", "pictures", {0, 24, 0, 65},
         cat({qhr::encode_frame_message(picture), qhr::encode_frame_message(qhr::NoChange{})}));
    Bytes input;
    for (const qhr::InputMessage& m :
         {qhr::InputMessage{qhr::Key{0x1E, false, true}},
          qhr::InputMessage{qhr::Unicode{0x20AC, true}}, qhr::InputMessage{qhr::Move{100, 200}},
          qhr::InputMessage{qhr::Button{4, false}}, qhr::InputMessage{qhr::Wheel{-120, 240}}}) {
        rdp::put_bytes(input, qhr::encode_input_message(m));
    }
    seed("link_input_fuzzer", "every-kind", {0, 0, 0, 2}, input);

    Bytes asks, answers;
    for (const qhr::AskMessage& m :
         {qhr::AskMessage{qhr::Ask{1, 60}}, qhr::AskMessage{qhr::ViewerGone{1}}}) {
        const auto bytes = qhr::encode_ask_message(m);
        asks.insert(asks.end(), bytes.begin(), bytes.end());
    }
    for (const qhr::AnswerMessage& m :
         {qhr::AnswerMessage{qhr::Answer{1, true}}, qhr::AnswerMessage{qhr::Answer{2, false}},
          qhr::AnswerMessage{qhr::Stop{1}}}) {
        const auto bytes = qhr::encode_answer_message(m);
        answers.insert(answers.end(), bytes.begin(), bytes.end());
    }
    seed("question_fuzzer", "asks", {0, 0, 0, 2}, asks);
    seed("question_fuzzer", "answers", {0, 0, 0, 3}, answers);
}

void codec_seeds(const fs::path& data) {
    std::ifstream in(data / "desktop-320x200.ppm", std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    in.get();
    std::vector<char> rgb(static_cast<std::size_t>(width) * height * 3);
    in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
    // Tiles of the desktop: its planar streams for the decoder, its pixels
    // for the round trip and the bulk compressor.
    int n = 0;
    for (auto [x0, y0, w, h] : {std::array{0, 0, 24, 8}, std::array{100, 50, 12, 12},
                                std::array{200, 120, 40, 6}, std::array{5, 190, 1, 10}}) {
        Bytes bgra;
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) {
                const char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
                bgra.insert(bgra.end(),
                            {static_cast<std::uint8_t>(p[2]), static_cast<std::uint8_t>(p[1]),
                             static_cast<std::uint8_t>(p[0]), 0xFF});
            }
        }
        Bytes stream;
        rdp::codec::planar_encode(bgra, static_cast<std::size_t>(w) * 4,
                                  static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                                  stream);
        Bytes size;
        rdp::put_u16le(size, static_cast<std::uint16_t>(w));
        rdp::put_u16le(size, static_cast<std::uint16_t>(h));
        const std::string name = "desktop-" + std::to_string(++n);
        seed("planar_fuzzer", name + "-stream", cat({Bytes{1}, size}), stream);
        // Width w, height h, no stride padding, opaque; each pixel new.
        Bytes round{0, static_cast<std::uint8_t>(w - 1), static_cast<std::uint8_t>(h - 1), 0, 1};
        for (std::size_t i = 0; i < bgra.size(); i += 4) {
            round.push_back(3);
            round.insert(round.end(), bgra.begin() + static_cast<std::ptrdiff_t>(i),
                         bgra.begin() + static_cast<std::ptrdiff_t>(i + 4));
        }
        seed("planar_fuzzer", name + "-pixels", {}, round);

        rdp::codec::MppcCompressor compressor;
        Bytes packets;
        for (int repeat = 0; repeat < 2; ++repeat) {
            Bytes packet;
            const std::uint8_t flags = compressor.compress(bgra, packet);
            packets.push_back(flags);
            rdp::put_u16le(packets, static_cast<std::uint16_t>(packet.size() % 512));
            packet.resize(packet.size() % 512);
            rdp::put_bytes(packets, packet);
        }
        seed("mppc_fuzzer", name + "-packets", {1}, packets);
        Bytes lengths;
        rdp::put_u16le(lengths, static_cast<std::uint16_t>(bgra.size() % 512));
        seed("mppc_fuzzer", name + "-round-trip", cat({Bytes{0}, lengths}), bgra);
    }
}

// The recorded stream whole, and each of its PDUs at the layer each
// decoder reads.
void recording_seeds(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const Bytes stream{std::istreambuf_iterator<char>(in), {}};
    seed("rdp_sequence_fuzzer", "xfreerdp-sign-in", {0, 0, 0, 1}, stream);
    seed("rdp_sequence_fuzzer", "xfreerdp-sign-in-chunked", {0x12, 0x34, 0x56, 0x79}, stream);
    seed("pdu_framing_fuzzer", "xfreerdp-sign-in", {0, 0, 0, 3}, stream);
    std::span<const std::uint8_t> rest(stream);
    int n = 0;
    while (!rest.empty()) {
        auto found = rdp::find_pdu_size(rest);
        if (!found || !*found || (*found)->length > rest.size()) {
            break;
        }
        const std::span<const std::uint8_t> pdu = rest.first((*found)->length);
        rest = rest.subspan(pdu.size());
        const std::string name = "xfreerdp-" + std::to_string(++n);
        const Bytes whole(pdu.begin(), pdu.end());
        if ((*found)->kind == rdp::PduKind::fast_path) {
            seed("rdp_input_fuzzer", name + "-fast-path", {1}, whole);
            seed("rdp_input_fuzzer", name + "-session", {3}, whole);
            continue;
        }
        if (n == 1) {
            seed("rdp_pdu_fuzzer", name + "-connection-request", {0}, whole);
            continue;
        }
        auto x224 = rdp::decode_x224_data(pdu);
        if (!x224) {
            continue;
        }
        const Bytes payload(x224->begin(), x224->end());
        if (auto initial = rdp::decode_connect_initial(*x224)) {
            seed("rdp_pdu_fuzzer", name + "-connect-initial", {2}, payload);
            seed("rdp_pdu_fuzzer", name + "-layers-connect", {12}, whole);
            if (auto blocks = rdp::decode_conference_create_request(initial->user_data)) {
                seed("rdp_pdu_fuzzer", name + "-conference", {3},
                     Bytes(initial->user_data.begin(), initial->user_data.end()));
                seed("rdp_pdu_fuzzer", name + "-client-data", {4},
                     Bytes(blocks->begin(), blocks->end()));
            }
            continue;
        }
        auto mcs = rdp::decode_mcs_pdu(*x224);
        if (!mcs) {
            continue;
        }
        seed("rdp_pdu_fuzzer", name + "-mcs", {5}, payload);
        const auto* send = std::get_if<rdp::SendDataRequest>(&*mcs);
        if (!send) {
            continue;
        }
        const Bytes data(send->data.begin(), send->data.end());
        seed("rdp_pdu_fuzzer", name + "-layers-share", {11}, whole);
        seed("rdp_input_fuzzer", name + "-session", {2}, whole);
        if (rdp::decode_client_info(send->data)) {
            seed("rdp_pdu_fuzzer", name + "-client-info", {6}, data);
            continue;
        }
        seed("rdp_pdu_fuzzer", name + "-share-control", {7}, data);
        if (auto control = rdp::decode_share_control(send->data);
            control && !control->flow_control) {
            const Bytes body(control->body.begin(), control->body.end());
            seed("rdp_pdu_fuzzer", name + "-body",
                 {static_cast<std::uint8_t>(
                     control->pdu_type == rdp::PDUTYPE_CONFIRMACTIVEPDU ? 10 : 8)},
                 body);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    root = argv[1];
    rdp_seeds();
    link_seeds();
    codec_seeds(argv[2]);
    recording_seeds(argv[3]);
    return 0;
}

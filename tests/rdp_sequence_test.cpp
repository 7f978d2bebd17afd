// The connection sequence stepped by a scripted client, PDU by PDU, and fed
// PDUs out of order.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/ranges.h>

#include "rdp/acceptor.hpp"
#include "rdp_client_pdus.hpp"

namespace {

using namespace rdp_test;
using rdp::Acceptor;
using rdp::AcceptorState;

struct Step {
    rdp::Result<std::optional<std::size_t>> result;
    Bytes out;
};

Step feed(Acceptor& a, const Bytes& pdu) {
    Step s;
    EXPECT_NE(a.next_pdu_hint(), nullptr) << a.state_name();
    s.result = a.step(pdu, s.out);
    return s;
}

Step no_input(Acceptor& a) {
    Step s;
    EXPECT_EQ(a.next_pdu_hint(), nullptr) << a.state_name();
    s.result = a.step_no_input(s.out);
    return s;
}

constexpr std::uint16_t USER = 1003 + 1 + 2; // after the I/O channel and two static channels

// The viewer's finalization PDUs, in the order the protocol documents list them.
const std::vector<Bytes>& finalization_pdus() {
    static const std::vector<Bytes> pdus{
        send_data(USER, rdp::IO_CHANNEL_ID, synchronize_pdu(USER)),
        send_data(USER, rdp::IO_CHANNEL_ID, control_pdu(USER, rdp::CTRLACTION_COOPERATE)),
        send_data(USER, rdp::IO_CHANNEL_ID, control_pdu(USER, rdp::CTRLACTION_REQUEST_CONTROL)),
        send_data(USER, rdp::IO_CHANNEL_ID, font_list_pdu(USER)),
    };
    return pdus;
}
// What the server answers to each of them.
const std::vector<std::string> finalization_replies[] = {{}, {}, {"control 2"}, {"font map"}};

// Steps a fresh acceptor up to (not into) `until`.
void advance(Acceptor& a, AcceptorState until) {
    auto go = [&](const Bytes& pdu) {
        if (a.state() == until) {
            return false;
        }
        auto s = feed(a, pdu);
        EXPECT_TRUE(s.result) << s.result.error().alternate();
        return true;
    };
    if (!go(connection_request(rdp::PROTOCOL_SSL | rdp::PROTOCOL_HYBRID)))
        return;
    if (a.state() == until)
        return;
    a.tls_established();
    if (!go(connect_initial(client_blocks())))
        return;
    if (!go(erect_domain()))
        return;
    if (!go(attach_user()))
        return;
    for (std::uint16_t ch : {USER, rdp::IO_CHANNEL_ID, std::uint16_t(1004), std::uint16_t(1005)}) {
        if (!go(channel_join(USER, ch)))
            return;
    }
    if (!go(send_data(USER, rdp::IO_CHANNEL_ID, client_info(u"tester", u"pw"))))
        return;
    if (a.state() == until)
        return;
    a.take_credentials();
    a.credentials_accepted({800, 600});
    if (a.state() == until)
        return;
    no_input(a);
    if (a.state() == until)
        return;
    no_input(a);
    if (!go(send_data(USER, rdp::IO_CHANNEL_ID, confirm_active(USER))))
        return;
    for (const Bytes& pdu : finalization_pdus()) {
        if (!go(pdu))
            return;
    }
}

TEST(RdpSequence, AWholeSequenceWithTheResponsesOfEachStep) {
    Acceptor a(8388608);
    EXPECT_EQ(a.state_name(), "connection request");
    auto s = feed(a, connection_request(rdp::PROTOCOL_SSL | rdp::PROTOCOL_HYBRID));
    ASSERT_TRUE(s.result);
    EXPECT_EQ(s.out, hex("03 00 00 13 0e d0 00 00 12 34 00 02 00 08 00 01 00 00 00"));
    EXPECT_EQ(**s.result, s.out.size());
    EXPECT_EQ(a.state(), AcceptorState::tls_upgrade);
    EXPECT_EQ(a.next_pdu_hint(), nullptr);
    a.tls_established();

    s = feed(a, connect_initial(client_blocks()));
    ASSERT_TRUE(s.result) << s.result.error().alternate();
    // The server's blocks: core (requested protocols echoed), network (I/O
    // channel and the two static channels), security (none).
    const Bytes blocks = hex("01 0c 10 00 04 00 08 00 03 00 00 00 00 00 00 00"
                             "03 0c 0c 00 eb 03 02 00 ec 03 ed 03"
                             "02 0c 0c 00 00 00 00 00 00 00 00 00");
    Bytes expected =
        hex("02 f0 80 7f 66 62 0a 01 00 02 01 00 30 1a 02 01 22 02 01 03 02 01 00 02 01 01 02 01 00"
            "02 01 01 02 03 00 ff f8 02 01 02 04 3e 00 05 00 14 7c 00 01 36 14 76 0a 01 01 00 01 c0"
            "00 4d 63 44 6e 28");
    rdp::put_bytes(expected, blocks);
    EXPECT_EQ(s.out, tpkt(expected));

    s = feed(a, erect_domain());
    ASSERT_TRUE(s.result);
    EXPECT_FALSE(*s.result);
    s = feed(a, attach_user());
    ASSERT_TRUE(s.result);
    EXPECT_EQ(s.out, hex("03 00 00 0b 02 f0 80 2e 00 00 05"));
    for (std::uint16_t ch : {USER, rdp::IO_CHANNEL_ID, std::uint16_t(1004), std::uint16_t(1005)}) {
        s = feed(a, channel_join(USER, ch));
        ASSERT_TRUE(s.result);
        Bytes confirm = hex("02 f0 80 3e 00 00 05");
        rdp::put_u16be(confirm, ch);
        rdp::put_u16be(confirm, ch);
        EXPECT_EQ(s.out, tpkt(confirm));
    }
    // A channel that was never announced is refused, not fatal: the result
    // rt-no-such-channel (3), four bits from the first byte's last bit on.
    s = feed(a, channel_join(USER, 1020));
    ASSERT_TRUE(s.result);
    EXPECT_EQ(s.out, hex("03 00 00 0f 02 f0 80 3e 60 00 05 03 fc 03 fc"));
    EXPECT_EQ(((s.out[7] & 0x01) << 3) | (s.out[8] >> 5), rdp::RT_NO_SUCH_CHANNEL);

    s = feed(a, send_data(USER, rdp::IO_CHANNEL_ID, client_info(u"tester", u"pässwörd", u"HOME")));
    ASSERT_TRUE(s.result);
    EXPECT_FALSE(*s.result); // nothing goes out before the check
    EXPECT_EQ(a.state(), AcceptorState::credential_check);
    EXPECT_EQ(a.next_pdu_hint(), nullptr);
    auto credentials = a.take_credentials();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->username, "tester");
    EXPECT_EQ(credentials->password, "p\xc3\xa4ssw\xc3\xb6rd");
    EXPECT_EQ(credentials->domain, "HOME");
    EXPECT_FALSE(a.take_credentials());   // handed over once
    EXPECT_FALSE(a.step_no_input(s.out)); // the runner's turn, not the sequence's

    a.credentials_accepted({800, 600});
    s = no_input(a);
    ASSERT_TRUE(s.result);
    EXPECT_EQ(s.out, hex("03 00 00 22 02 f0 80 68 00 01 03 eb 70 14 80 00 00 00 ff 03 10 00 07 00 "
                         "00 00 02 00 00 00"
                         "04 00 00 00"));
    s = no_input(a);
    ASSERT_TRUE(s.result);
    {
        auto payload = rdp::decode_x224_data(s.out);
        ASSERT_TRUE(payload);
        auto sc = rdp::decode_share_control(payload->subspan(8));
        ASSERT_TRUE(sc) << sc.error().alternate();
        EXPECT_EQ(sc->pdu_type, rdp::PDUTYPE_DEMANDACTIVEPDU);
        // The bitmap capability carries the desktop's size.
        const auto caps = sc->body.subspan(16, sc->body.size() - 16 - 4); // the session id ends it
        bool found = false;
        for (std::size_t at = 0; at + 4 <= caps.size();) {
            const std::uint16_t type = caps[at] | caps[at + 1] << 8,
                                len = caps[at + 2] | caps[at + 3] << 8;
            ASSERT_GE(len, 4);
            if (type == rdp::CAPSTYPE_BITMAP) {
                EXPECT_EQ(caps[at + 4], 32);
                EXPECT_EQ(caps[at + 12] | caps[at + 13] << 8, 800);
                EXPECT_EQ(caps[at + 14] | caps[at + 15] << 8, 600);
                found = true;
            }
            at += len;
        }
        EXPECT_TRUE(found);
    }

    // The server's synchronize and control cooperate answer the confirm
    // active, before any PDU of the viewer's finalization.
    s = feed(a, send_data(USER, rdp::IO_CHANNEL_ID, confirm_active(USER)));
    ASSERT_TRUE(s.result) << s.result.error().alternate();
    EXPECT_EQ(**s.result, s.out.size());
    EXPECT_EQ(s.out, hex("03 00 00 24 02 f0 80 68 00 01 03 eb 70 16 16 00 17 00 ea 03 ea 03 01 00 "
                         "00 01 08 00 1f 00 00 00 01 00 ea 03"
                         "03 00 00 28 02 f0 80 68 00 01 03 eb 70 1a 1a 00 17 00 ea 03 ea 03 01 00 "
                         "00 01 0c 00 14 00 00 00 04 00 00 00 00 00 00 00"));
    EXPECT_EQ(a.result().capabilities.general_extra_flags, 0x0401);
    EXPECT_EQ(a.result().capabilities.multifragment_max_request_size, 0xFFFFu);
    EXPECT_EQ(a.result().capabilities.input_flags, 0x0135);

    const std::pair<Bytes, std::vector<std::string>> finalization[] = {
        {synchronize_pdu(USER), {}},
        {control_pdu(USER, rdp::CTRLACTION_COOPERATE), {}},
        {share_data(USER, rdp::PDUTYPE2_BITMAPCACHE_PERSISTENT_LIST, Bytes(24)), {}},
        {control_pdu(USER, rdp::CTRLACTION_REQUEST_CONTROL), {"control 2"}},
        {font_list_pdu(USER), {"font map"}},
    };
    for (const auto& [pdu, reply] : finalization) {
        s = feed(a, send_data(USER, rdp::IO_CHANNEL_ID, pdu));
        ASSERT_TRUE(s.result) << s.result.error().alternate();
        EXPECT_EQ(server_data_pdus(s.out), reply);
        EXPECT_EQ(s.result->value_or(0), s.out.size());
    }
    EXPECT_TRUE(a.is_active());
    EXPECT_EQ(a.result().size, (rdp::DesktopSize{800, 600}));
    EXPECT_EQ(a.result().user_id, USER);
    EXPECT_EQ(a.result().info_flags, 0x19u); // the client info's, kept for the output
}

TEST(RdpSequence, NegotiationWithoutTls) {
    struct Case {
        std::optional<std::uint32_t> protocols;
        bool answered;
    };
    for (const Case& c :
         {Case{rdp::PROTOCOL_RDP, true}, Case{rdp::PROTOCOL_HYBRID, true},
          Case{rdp::PROTOCOL_HYBRID | rdp::PROTOCOL_HYBRID_EX, true}, Case{std::nullopt, false}}) {
        Acceptor a(8388608);
        auto s = feed(a, connection_request(c.protocols));
        if (c.answered) {
            ASSERT_TRUE(s.result);
            EXPECT_EQ(s.out, hex("03 00 00 13 0e d0 00 00 12 34 00 03 00 08 00 01 00 00 00"));
            auto next = no_input(a);
            ASSERT_FALSE(next.result);
            EXPECT_EQ(next.result.error().message(), "the viewer offers no TLS security");
            EXPECT_TRUE(next.out.empty());
        } else {
            ASSERT_FALSE(s.result);
            EXPECT_TRUE(s.out.empty());
            EXPECT_NE(s.result.error().alternate().find("standard RDP security"),
                      std::string::npos);
        }
    }
}

// The connection request of the protocol documents' annotated trace: a
// cookie and a negotiation request for standard security only.
TEST(RdpSequence, TraceConnectionRequestIsRefused) {
    const Bytes trace =
        hex("03 00 00 2c 27 e0 00 00 00 00 00 43 6f 6f 6b 69 65 3a 20 6d 73 74 73 68 61 73 68 3d 65"
            "6c 74 6f 6e 73 0d 0a 01 00 08 00 00 00 00 00");
    auto request = rdp::decode_connection_request(trace);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requested_protocols, rdp::PROTOCOL_RDP);
    Acceptor a(8388608);
    auto s = feed(a, trace);
    ASSERT_TRUE(s.result);
    EXPECT_EQ(s.out[11], 0x03); // negotiation failure
}

TEST(RdpSequence, OutOfOrderPdusEndTheSequence) {
    struct Case {
        const char* what;
        AcceptorState at;
        Bytes pdu;
    };
    const Case cases[] = {
        {"connect initial first", AcceptorState::connection_request,
         connect_initial(client_blocks())},
        {"attach before erect", AcceptorState::erect_domain, attach_user()},
        {"join before attach", AcceptorState::attach_user, channel_join(USER, USER)},
        {"client info before the joins", AcceptorState::channel_join,
         send_data(USER, rdp::IO_CHANNEL_ID, client_info(u"a", u"b"))},
        {"confirm active before the sign-in", AcceptorState::channel_join,
         send_data(USER, rdp::IO_CHANNEL_ID, confirm_active(USER))},
        {"synchronize before the confirm active", AcceptorState::confirm_active,
         finalization_pdus()[0]},
        {"a second confirm active", AcceptorState::finalization,
         send_data(USER, rdp::IO_CHANNEL_ID, confirm_active(USER))},
        {"a control PDU that only the server sends", AcceptorState::finalization,
         send_data(USER, rdp::IO_CHANNEL_ID, control_pdu(USER, rdp::CTRLACTION_GRANTED_CONTROL))},
        {"the viewer leaves", AcceptorState::attach_user, hex("03 00 00 09 02 f0 80 21 80")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Acceptor a(8388608);
        advance(a, c.at);
        ASSERT_EQ(a.state(), c.at);
        auto s = feed(a, c.pdu);
        EXPECT_FALSE(s.result);
    }
}

// The viewer's finalization PDUs in every order: each is answered when it
// comes, and the sequence is done with the last of the four.
TEST(RdpSequence, FinalizationInAnyOrder) {
    std::vector<std::size_t> order{0, 1, 2, 3};
    do {
        SCOPED_TRACE(fmt::format("order {}", fmt::join(order, " ")));
        Acceptor a(8388608);
        advance(a, AcceptorState::finalization);
        ASSERT_EQ(a.state(), AcceptorState::finalization);
        for (std::size_t i = 0; i < order.size(); ++i) {
            EXPECT_FALSE(a.is_active());
            auto s = feed(a, finalization_pdus()[order[i]]);
            ASSERT_TRUE(s.result) << s.result.error().alternate();
            EXPECT_EQ(server_data_pdus(s.out), finalization_replies[order[i]]);
        }
        EXPECT_TRUE(a.is_active());
    } while (std::next_permutation(order.begin(), order.end()));
}

// A finalization PDU that comes twice ends the sequence with a line that
// says so, whichever it is.
TEST(RdpSequence, AFinalizationPduTwiceIsAnError) {
    const char* names[] = {"synchronize", "control cooperate", "control request", "font list"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        Acceptor a(8388608);
        advance(a, AcceptorState::finalization);
        ASSERT_TRUE(feed(a, finalization_pdus()[i]).result);
        auto s = feed(a, finalization_pdus()[i]);
        ASSERT_FALSE(s.result);
        EXPECT_EQ(s.result.error().alternate(),
                  fmt::format("finalization: a second {} from the viewer", names[i]));
    }
}

TEST(RdpSequence, ViewerWithoutThirtyTwoBitColourIsRefused) {
    Acceptor a(8388608);
    advance(a, AcceptorState::mcs_connect_initial);
    auto s = feed(a, connect_initial(client_blocks(0, 0x0007)));
    ASSERT_FALSE(s.result);
    EXPECT_NE(s.result.error().alternate().find("32 bits"), std::string::npos);
}

} // namespace

// QuorSocket: separation of QUIC, control, relayed and hole-punch datagrams,
// the relay and tunnel tables, and the send paths.
#include "net/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "net/datagram.h"
#include "support/net/raw_udp.h"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::RawDatagram;
using test::RawUdp;

// The result is exactly total bytes long: filled({0, 3}, 1026, 0x11) is two header bytes and 1024
// payload bytes of 0x11. A total below the head's length would cut the head, so callers count the
// head in.
std::vector<uint8_t> filled(std::initializer_list<int> head, size_t total, uint8_t fill = 0xAB) {
    auto bytes = bytes_of(head);
    bytes.resize(total, fill);
    return bytes;
}

// The last datagram every case sends: QUIC-looking and of a length no case uses.
const std::vector<uint8_t> kSentinel = filled({0x40, 0x5E, 0x17}, 77);

// Where the control callback leaves what it was given. The test body reads the datagrams under the
// same mutex, after the receive loop has returned.
struct ControlLog {
    std::mutex mutex;
    std::vector<RawDatagram> datagrams;
    // The callback's answer: true logs the payload, false leaves it out and reports a refusal to
    // the socket.
    bool accept = true;
};

// One socket under test and one plain UDP peer, both in this process. No thread runs the
// io_context; datagrams move when a test polls, so the order of sends and polls within a test
// decides the result.
class QuorSocketTest : public ::testing::Test {
  protected:
    QuorSocketTest() {
        // Port 0 lets the system choose a free port, so tests running side by side do not clash;
        // the real address has to be read back from the socket below.
        asio::ip::udp::socket udp(io, SocketAddress(asio::ip::address_v4::loopback(), 0));
        socket = std::make_shared<QuorSocket>(std::move(udp));
        address = *socket->local_addr();
    }

    // Not part of the constructor, because some tests need the socket without a control channel or
    // with a channel of another kind.
    void install_control() {
        // The callback holds its own shared_ptr to the log, so the log lives as long as the
        // callback, whichever of fixture and socket lets go first.
        socket->set_control_channel(
            [log = control_log](const SocketAddress& source, std::vector<uint8_t> payload) {
                std::lock_guard lock(log->mutex);
                if (!log->accept) {
                    return false;
                }
                log->datagrams.push_back({source, std::move(payload)});
                return true;
            });
    }

    // Everything passed to QUIC until the sentinel arrives (the sentinel excluded).
    std::vector<RawDatagram> receive_until_sentinel() {
        // Each buffer holds 64 KiB, more than a UDP datagram can carry, so neither a large
        // datagram nor a batch of coalesced segments is cut short.
        std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(65536));
        // The spans point into storage, which must therefore not be resized while they are in use.
        std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
        std::vector<RecvMeta> meta(buffers.size());
        std::vector<RawDatagram> passed;
        // A lost sentinel ends in a failed test after five seconds and not in a hang. The steady
        // clock keeps the limit independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The wake callback does nothing because this loop comes back by itself after a short
            // sleep.
            auto outcome = socket->poll_recv(buffers, meta, [] {});
            if (outcome.error == asio::error::would_block) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            EXPECT_FALSE(outcome.error) << outcome.error.message();
            for (size_t i = 0; i < outcome.count; ++i) {
                // Only the first meta[i].length bytes of a buffer belong to this datagram; the
                // rest is left from the allocation or from an earlier round.
                std::vector<uint8_t> bytes(buffers[i].begin(), buffers[i].begin() + meta[i].length);
                // The sentinel is known by its full contents, so no test may send the same 77
                // bytes for another purpose. Returning here also discards whatever follows it in
                // the batch, which is why it has to be sent last.
                if (bytes == kSentinel) {
                    return passed;
                }
                passed.push_back({meta[i].source, std::move(bytes)});
            }
        }
        // The failure is recorded without leaving the function, so the caller still gets what had
        // arrived and its own checks run too.
        ADD_FAILURE() << "the sentinel datagram never arrived";
        return passed;
    }

    // Declared ahead of the socket and so destroyed after it: an asio socket must not outlive its
    // io_context.
    asio::io_context io;
    std::shared_ptr<QuorSocket> socket;
    SocketAddress address;
    std::shared_ptr<ControlLog> control_log = std::make_shared<ControlLog>();
    RawUdp peer;
};

// One datagram and what should become of it; the name goes into the trace so that a failure tells
// which row it belongs to.
struct ReceiveCase {
    const char* name;
    std::vector<uint8_t> datagram;
    bool passed_to_quic;
    bool reaches_control;
};

// Each datagram is followed by the sentinel on the same path. Once the sentinel is in, a datagram
// missing from the list was dropped and is not merely late, so no case has to wait for a timeout.
TEST_F(QuorSocketTest, SeparatesDatagramKindsOnReceipt) {
    install_control();
    // A second server with a mapping for channel 8. The peer later sends on channel 8 itself and
    // must not match, because a mapping belongs to the pair of server address and channel.
    const SocketAddress other_server(asio::ip::make_address("127.0.0.2"), 9);
    socket->relay_peer_addr(peer.address(), 7);
    socket->relay_peer_addr(other_server, 8);

    // A first byte with the bit 0x40 set is QUIC: 0x7F and 0xC3 have it, 0x80 and 0x01 do not.
    // Otherwise byte 0 must be zero and byte 1 names the kind: 1 punch, 2 relayed, 3 control. A
    // relayed header has four more bytes for the channel, so six bytes on channel 7 carry no
    // payload and are dropped although the mapping exists. The 1027-byte control datagram holds
    // 1025 payload bytes, one too many.
    const std::vector<ReceiveCase> cases = {
        {"QUIC 0x40", filled({0x40}, 30), true, false},
        {"QUIC 0x7F", filled({0x7F, 0x00}, 31), true, false},
        {"QUIC 0xC3", filled({0xC3}, 1200), true, false},
        {"single zero byte", bytes_of({0x00}), false, false},
        {"empty", {}, false, false},
        {"hole punch", bytes_of({0, 1, 1, 2, 3, 4, 5, 6, 7, 8}), false, false},
        {"relayed, unknown channel", filled({0, 2, 0, 0, 0, 9, 0x40}, 40), false, false},
        {"relayed, channel of another server", filled({0, 2, 0, 0, 0, 8, 0x40}, 40), false, false},
        {"relayed, header only", bytes_of({0, 2, 0, 0, 0, 7}), false, false},
        {"control, empty payload", bytes_of({0, 3}), false, false},
        {"control, 1025-byte payload", filled({0, 3}, 1027), false, false},
        {"unknown kind 00 04", filled({0, 4}, 20), false, false},
        {"first byte 0x80", filled({0x80}, 20), false, false},
        {"first byte 0x01 then 03", filled({0x01, 0x03}, 20), false, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        peer.send(address, item.datagram);
        peer.send(address, kSentinel);
        auto passed = receive_until_sentinel();
        if (item.passed_to_quic) {
            // A fatal check, since the next lines index the first element.
            ASSERT_EQ(passed.size(), 1u);
            EXPECT_EQ(passed[0].bytes, item.datagram);
            EXPECT_EQ(passed[0].source, peer.address());
        } else {
            EXPECT_TRUE(passed.empty());
        }
        // The installed callback would have logged any call, so an empty log shows that the empty
        // and the oversized control payload were dropped before reaching it.
        std::lock_guard lock(control_log->mutex);
        EXPECT_TRUE(control_log->datagrams.empty());
    }
}

TEST_F(QuorSocketTest, ControlPayloadsUpTo1024BytesReachTheChannelWithTheirSource) {
    install_control();
    // The largest payload allowed: 1026 bytes less the two header bytes leave 1024.
    const auto largest = filled({0, 3}, 1026, 0x11);
    peer.send(address, largest);
    peer.send(address, bytes_of({0, 3, 0x42}));
    peer.send(address, kSentinel);
    EXPECT_TRUE(receive_until_sentinel().empty());
    std::lock_guard lock(control_log->mutex);
    // Both datagrams are there in the order sent, with the header removed. The lock is taken only
    // after the receive loop has returned, because the callback needs the same mutex.
    ASSERT_EQ(control_log->datagrams.size(), 2u);
    EXPECT_EQ(control_log->datagrams[0].source, peer.address());
    EXPECT_EQ(control_log->datagrams[0].bytes, std::vector<uint8_t>(1024, 0x11));
    EXPECT_EQ(control_log->datagrams[1].bytes, bytes_of({0x42}));
}

// Three separate reasons for dropping a control datagram, each tried on its own and none of them
// visible to QUIC.
TEST_F(QuorSocketTest, ControlDatagramsAreDroppedWithoutChannelWhenFullAndFromVirtualSources) {
    peer.send(address, bytes_of({0, 3, 1}));  // no channel installed yet
    peer.send(address, kSentinel);
    EXPECT_TRUE(receive_until_sentinel().empty());

    install_control();
    control_log->accept = false;  // a full channel
    peer.send(address, bytes_of({0, 3, 2}));
    peer.send(address, kSentinel);
    EXPECT_TRUE(receive_until_sentinel().empty());
    // Restored only after the sentinel has come through; an earlier reset could let the datagram
    // meant for the full channel be logged.
    control_log->accept = true;

    // A datagram claiming a relayed peer's address (as one from a tunnel could).
    socket->deliver_tunnel_datagram(SocketAddress(asio::ip::make_address("240.0.0.9"), 1),
                                    bytes_of({0, 3, 3}));
    socket->deliver_tunnel_datagram(SocketAddress(asio::ip::make_address("241.0.0.1"), 1),
                                    bytes_of({0, 3, 4}));
    peer.send(address, kSentinel);
    EXPECT_TRUE(receive_until_sentinel().empty());
    std::lock_guard lock(control_log->mutex);
    EXPECT_TRUE(control_log->datagrams.empty());
}

// A new subscription takes over from the earlier one. What the earlier receiver had already been
// given stays readable, and only then does it see the end.
TEST_F(QuorSocketTest, SubscribedControlChannelsDeliverAndCloseWhenReplaced) {
    auto first = socket->subscribe_control();
    peer.send(address, bytes_of({0, 3, 1, 2}));
    peer.send(address, kSentinel);
    EXPECT_TRUE(receive_until_sentinel().empty());
    // Taken only after the first sentinel, when the payload 1, 2 is surely queued for the first
    // receiver. Subscribing sooner could send it to the second one.
    auto second = socket->subscribe_control();
    peer.send(address, bytes_of({0, 3, 9}));
    peer.send(address, kSentinel);
    EXPECT_TRUE(receive_until_sentinel().empty());

    // The earlier receiver gets what was queued, then learns its channel closed.
    auto queued = first.try_recv();
    // Two layers are checked: the outer result fails on a closed channel, and the inner value says
    // whether a datagram was really waiting.
    ASSERT_TRUE(queued && *queued);
    EXPECT_EQ((*queued)->source, peer.address());
    EXPECT_EQ((*queued)->payload, bytes_of({1, 2}));
    auto after = first.try_recv();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().full(), "channel closed");
    // The payload 9 came after the replacement and went to the second receiver alone; the first
    // one reported its closed channel instead.
    auto latest = second.try_recv();
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->payload, bytes_of({9}));
}

// The callback owns a flag that its destruction sets, which makes visible the moment the socket
// lets go of the replaced callback.
TEST_F(QuorSocketTest, ReplacingTheControlChannelDropsTheEarlierSender) {
    auto dropped = std::make_shared<bool>(false);
    struct Flag {
        std::shared_ptr<bool> flag;
        ~Flag() {
            // A moved-from Flag holds no pointer. Without this check the temporaries left behind
            // when the callback is moved into place would dereference null.
            if (flag) {
                *flag = true;
            }
        }
        Flag(std::shared_ptr<bool> f) : flag(std::move(f)) {}
        // Declaring the move constructor removes the copy constructor, so the lambda holding a
        // Flag can only be moved. The socket's callback type has to accept such callables; one
        // that needs copies, like std::function, would not compile here.
        Flag(Flag&& other) noexcept : flag(std::move(other.flag)) {}
    };
    socket->set_control_channel(
        [flag = Flag(dropped)](const SocketAddress&, std::vector<uint8_t>) { return true; });
    // Still false: moving the callback into the socket must not count as dropping it.
    EXPECT_FALSE(*dropped);
    // The old callback has to be gone when this call returns, not at some later poll.
    install_control();
    EXPECT_TRUE(*dropped);
}

TEST_F(QuorSocketTest, RelayedDatagramsAreUnwrappedAndComeFromTheVirtualAddress) {
    const auto virtual_peer = *socket->relay_peer_addr(peer.address(), 0x01020304);
    EXPECT_EQ(virtual_peer, SocketAddress(asio::ip::make_address("240.2.3.4"), 1));
    // The channel travels with its high byte first, as 1, 2, 3, 4. Of the 50 bytes 6 are header,
    // so 44 remain: 0x41 and 43 bytes of 0x33.
    peer.send(address, filled({0, 2, 1, 2, 3, 4, 0x41}, 50, 0x33));
    peer.send(address, kSentinel);
    auto passed = receive_until_sentinel();
    ASSERT_EQ(passed.size(), 1u);
    // QUIC sees the virtual address and not the relay's real one, so peers behind the same relay
    // stay apart.
    EXPECT_EQ(passed[0].source, virtual_peer);
    EXPECT_EQ(passed[0].bytes, filled({0x41}, 44, 0x33));
}

TEST_F(QuorSocketTest, CoalescedRelayedSegmentsKeepOnlyThoseWithTheFirstHeader) {
    // Both channels are mapped, so the segment on channel 6 is not lost for want of a mapping; it
    // is its differing header inside the batch that drops it.
    socket->relay_peer_addr(peer.address(), 5);
    socket->relay_peer_addr(peer.address(), 6);
    std::vector<uint8_t> batch;
    // Every segment is 20 bytes long, 6 of header and 14 of payload, and has its own fill byte so
    // that the survivors can be told apart.
    auto add = [&](uint8_t channel, uint8_t fill) {
        auto segment = filled({0, 2, 0, 0, 0, channel, 0x40}, 20, fill);
        batch.insert(batch.end(), segment.begin(), segment.end());
    };
    add(5, 0xA1);
    add(6, 0xA2);
    add(5, 0xA3);
    // The three segments leave in one send that is cut every 20 bytes, which lets the receiving
    // side get them as one coalesced buffer.
    peer.send_segmented(address, batch, 20);
    peer.send(address, kSentinel);
    auto passed = receive_until_sentinel();
    // The kept segments may be handed over together or one by one, so only their joined bytes and
    // their order are compared: 14 bytes of the first, then 14 of the third.
    std::vector<uint8_t> joined;
    for (const auto& datagram : passed) {
        EXPECT_EQ(datagram.source, *socket->find_relay_peer(peer.address(), 5));
        joined.insert(joined.end(), datagram.bytes.begin(), datagram.bytes.end());
    }
    auto expected = filled({0x40}, 14, 0xA1);
    auto third = filled({0x40}, 14, 0xA3);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(joined, expected);
}

// The test works out for each random datagram whether it should pass and then compares the totals,
// so both a wrongly dropped and a wrongly passed datagram show up.
TEST_F(QuorSocketTest, RandomDatagramsNeverReachQuicUnlessTheyAreQuic) {
    install_control();
    socket->relay_peer_addr(peer.address(), 1);
    // A fixed seed repeats the same datagrams on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 1400);
    size_t expected_passes = 0;
    size_t passes = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> datagram(static_cast<size_t>(length(random)));
        for (auto& value : datagram) {
            value = static_cast<uint8_t>(byte(random));
        }
        // Bias towards the system's own kinds so their parsers see damaged input.
        if (datagram.size() >= 2 && i % 2 == 0) {
            datagram[0] = 0;
            // For even i the remainder runs through 0, 2, 4, 1, 3, so the known kinds 1 to 3 and
            // the unknown 0 and 4 all occur.
            datagram[1] = static_cast<uint8_t>(i % 5);
            // Random channel bytes would hardly ever hit the one mapping, so some datagrams get
            // channel 1. With i = 12 the kind is 12 % 5 = 2 and 12 is divisible by 4, which makes
            // a proper relayed datagram.
            if (datagram.size() >= 6 && i % 4 == 0) {
                datagram[2] = datagram[3] = datagram[4] = 0;
                datagram[5] = 1;
            }
        }
        // A datagram of 77 bytes grows to 78 and can no longer be mistaken for the sentinel.
        if (datagram.size() == kSentinel.size()) {
            datagram.push_back(0);
        }
        const bool quic = !datagram.empty() && (datagram[0] & kQuicFixedBit);
        // Seven bytes are the least that pass: six of header and one of payload. This cannot
        // overlap with the QUIC case, as byte 0 is zero here.
        const bool relayed = datagram.size() >= 7 && datagram[0] == 0 && datagram[1] == 2 &&
                             datagram[2] == 0 && datagram[3] == 0 && datagram[4] == 0 &&
                             datagram[5] == 1;
        if (quic || relayed) {
            ++expected_passes;
        }
        peer.send(address, datagram);
        // Reading after every 200 datagrams limits what waits in the kernel's receive buffer,
        // where an overflow would lose some and upset the count. The last round falls on i = 2999,
        // so nothing sent stays unread.
        if (i % 200 == 199) {
            peer.send(address, kSentinel);
            for (const auto& passed : receive_until_sentinel()) {
                // An unwrapped payload is random, so its first byte need not look like QUIC. Only
                // a datagram that comes from the peer's own address must have the bit set.
                const bool unwrapped = passed.source != peer.address();
                EXPECT_TRUE(unwrapped || (passed.bytes[0] & kQuicFixedBit));
                ++passes;
            }
        }
    }
    EXPECT_EQ(passes, expected_passes);
}

TEST_F(QuorSocketTest, RelayMappingsReuseStepPastCollisionsAndWrap) {
    // Nothing is sent to these servers; the test only exercises the table of mappings.
    const SocketAddress server_a(asio::ip::make_address("192.0.2.1"), 26661);
    const SocketAddress server_b(asio::ip::make_address("192.0.2.2"), 26661);
    // The low 24 bits of 0xFF000005 are 5, hence 240.0.0.5.
    const auto first = socket->relay_peer_addr(server_a, 0xFF000005);
    EXPECT_EQ(first, SocketAddress(asio::ip::make_address("240.0.0.5"), 1));
    // Asking again for a known pair returns its address and makes no second mapping.
    EXPECT_EQ(socket->relay_peer_addr(server_a, 0xFF000005), first);
    // Same low 24 bits, another channel: one step higher.
    EXPECT_EQ(socket->relay_peer_addr(server_a, 0x00000005),
              SocketAddress(asio::ip::make_address("240.0.0.6"), 1));
    // Wrap-around from 240.255.255.255 to 240.0.0.0.
    EXPECT_EQ(socket->relay_peer_addr(server_b, 0x00FFFFFF),
              SocketAddress(asio::ip::make_address("240.255.255.255"), 1));
    EXPECT_EQ(socket->relay_peer_addr(server_a, 0x01FFFFFF),
              SocketAddress(asio::ip::make_address("240.0.0.0"), 1));
}

// Past 256 mappings the oldest one no connection uses makes way; one a connection uses never
// does, and when all are in use the new one is refused.
TEST_F(QuorSocketTest, AFullRelayTableForgetsTheOldestUnusedMappingAndNeverOneInUse) {
    const SocketAddress server(asio::ip::make_address("192.0.2.2"), 26661);
    std::vector<SocketAddress> mapped;
    // Fills the table exactly, so mapped[n] is the address of channel n and the next new pair has
    // to push one out.
    for (uint32_t channel = 0; channel < QuorSocket::kRelayMappingLimit; ++channel) {
        mapped.push_back(*socket->relay_peer_addr(server, channel));
    }
    // Channels 0 and 2 carry sessions (channel 2 two of them); 1 and 3 are the oldest unused.
    ASSERT_TRUE(socket->hold_relay_peer(mapped[0]));
    ASSERT_TRUE(socket->hold_relay_peer(mapped[2]));
    ASSERT_TRUE(socket->hold_relay_peer(mapped[2]));
    // An address without a mapping cannot be held. The caller learns this from the result, for
    // instance when the mapping has been forgotten in the meantime.
    EXPECT_FALSE(socket->hold_relay_peer(SocketAddress(asio::ip::make_address("240.9.9.9"), 1)));
    // An existing pair is found without anything made or forgotten.
    EXPECT_EQ(socket->relay_peer_addr(server, 5), mapped[5]);
    // Looking a mapping up does not make it younger: channel 1 is found here and is still the
    // first to go below.
    EXPECT_TRUE(socket->find_relay_peer(server, 1));

    // Channel 0 is older but held, so channel 1 makes way. For 1001 the next in age is channel 2,
    // also held, and channel 3 goes.
    EXPECT_TRUE(socket->relay_peer_addr(server, 1000));
    EXPECT_FALSE(socket->find_relay_peer(server, 1));
    EXPECT_TRUE(socket->relay_peer_addr(server, 1001));
    EXPECT_FALSE(socket->find_relay_peer(server, 3));
    EXPECT_TRUE(socket->find_relay_peer(server, 0));
    EXPECT_TRUE(socket->find_relay_peer(server, 2));
    EXPECT_TRUE(socket->find_relay_peer(server, 1000));

    // One release of two leaves channel 2 in use; the second frees it.
    socket->release_relay_peer(mapped[2]);
    // Besides the held channels 0 and 2 the table has 254 entries. These 256 new channels replace
    // all of those and finally push out the first two of their own, yet the held ones remain.
    for (uint32_t channel = 2000; channel < 2000 + QuorSocket::kRelayMappingLimit; ++channel) {
        EXPECT_TRUE(socket->relay_peer_addr(server, channel));
    }
    EXPECT_EQ(socket->find_relay_peer(server, 0), mapped[0]);
    EXPECT_EQ(socket->find_relay_peer(server, 2), mapped[2]);
    socket->release_relay_peer(mapped[2]);
    // With its last hold gone, channel 2 is the oldest unused mapping again and goes at once. Age
    // counts from when the mapping was made, not from the release.
    socket->relay_peer_addr(server, 5000);
    EXPECT_FALSE(socket->find_relay_peer(server, 2));

    // Every mapping in use: the new one is refused and all the others stay.
    QuorSocket small(asio::ip::udp::socket(io, SocketAddress(asio::ip::address_v4::loopback(), 0)));
    small.set_relay_mapping_limit(3);
    for (uint32_t channel : {1, 2, 3}) {
        ASSERT_TRUE(small.hold_relay_peer(*small.relay_peer_addr(server, channel)));
    }
    // A refusal shows as an empty result, which callers must check before using the address. It
    // leaves no entry for channel 4 behind.
    EXPECT_FALSE(small.relay_peer_addr(server, 4));
    EXPECT_FALSE(small.find_relay_peer(server, 4));
    for (uint32_t channel : {1, 2, 3}) {
        EXPECT_TRUE(small.find_relay_peer(server, channel)) << channel;
    }
}

TEST_F(QuorSocketTest, SegmentedSendToVirtualPeerLeavesAsOneRelayedDatagramPerSegment) {
    RawUdp relay_server;
    const auto virtual_peer = *socket->relay_peer_addr(relay_server.address(), 0x0A0B0C0D);
    const auto contents = filled({0x40}, 300, 0x77);
    // The call returns an error that is false on success, hence ASSERT_FALSE. A segment size of
    // 100 splits the 300 bytes into three datagrams.
    ASSERT_FALSE(socket->try_send(Transmit{virtual_peer, 0, contents, 100, std::nullopt}));
    for (int i = 0; i < 3; ++i) {
        auto datagram = relay_server.receive(2s);
        ASSERT_TRUE(datagram);
        // Each segment gets a relay header of its own: 6 + 100 = 106 bytes. One header for the
        // whole batch would leave the second and third segment without a channel.
        ASSERT_EQ(datagram->bytes.size(), 106u);
        EXPECT_EQ(std::vector<uint8_t>(datagram->bytes.begin(), datagram->bytes.begin() + 6),
                  bytes_of({0, 2, 0x0A, 0x0B, 0x0C, 0x0D}));
        // Relayed datagrams leave from the same socket as all others, so the server sees the same
        // source address.
        EXPECT_EQ(datagram->source, address);
    }
    // No fourth datagram follows, neither an empty remainder nor an unwrapped copy.
    EXPECT_FALSE(relay_server.receive(50ms));
}

TEST_F(QuorSocketTest, HolePunchDatagramsGoOutAsBuilt) {
    // The number goes out high byte first after the two bytes 0, 1, which makes ten bytes in all.
    const auto punch = make_punch_datagram(0x0102030405060708);
    // Never towards a relayed peer's address without a mapping; silently.
    socket->send_punch(SocketAddress(asio::ip::make_address("241.0.0.7"), 1), punch);
    socket->send_punch(peer.address(), punch);
    auto datagram = peer.receive(2s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, bytes_of({0, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// Collects what the socket hands to a tunnel in place of sending it by UDP.
struct TunnelLog {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> datagrams;
};

// The returned sender shares ownership of the log, so it may stay in the socket's table after the
// test's own pointer is gone. It answers true, meaning that the datagram was taken.
TunnelSender tunnel_into(std::shared_ptr<TunnelLog> log) {
    return [log](std::vector<uint8_t> datagram) {
        std::lock_guard lock(log->mutex);
        log->datagrams.push_back(std::move(datagram));
        return true;
    };
}

// While a tunnel to a server is registered, sends to that address go into it; after closing, the
// same call reaches the server by UDP again.
TEST_F(QuorSocketTest, DatagramsForATunnelledServerGoIntoTheTunnelUntilItIsClosed) {
    auto log = std::make_shared<TunnelLog>();
    const auto server = peer.address();
    EXPECT_FALSE(socket->has_tunnel(server));
    socket->register_tunnel(server, tunnel_into(log));
    EXPECT_TRUE(socket->has_tunnel(server));

    // 250 bytes in segments of 100 make datagrams of 100, 100 and 50 bytes. The last size also
    // shows that no header is added for the tunnel.
    const auto contents = filled({0x40}, 250);
    ASSERT_FALSE(socket->try_send(Transmit{server, 0, contents, 100, std::nullopt}));
    {
        // The lock ends with this block, before the next try_send. Were the tunnel still in use
        // there, its callback would wait for a mutex that this thread holds.
        std::lock_guard lock(log->mutex);
        ASSERT_EQ(log->datagrams.size(), 3u);
        EXPECT_EQ(log->datagrams[2].size(), 50u);
    }
    EXPECT_FALSE(peer.receive(50ms));

    socket->close_tunnels();
    EXPECT_FALSE(socket->has_tunnel(server));
    // Without a segment size the contents go out as one datagram.
    ASSERT_FALSE(socket->try_send(Transmit{server, 0, contents, std::nullopt, std::nullopt}));
    auto datagram = peer.receive(2s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, contents);
}

// Registering again replaces the earlier tunnel, whose own end may be reported later. Removal
// therefore needs the number that registration returned.
TEST_F(QuorSocketTest, AnEndingTunnelNeverRemovesANewerTunnelToTheSameServer) {
    const SocketAddress server(asio::ip::make_address("192.0.2.5"), 26661);
    const auto older = socket->register_tunnel(server, tunnel_into(std::make_shared<TunnelLog>()));
    const auto newer = socket->register_tunnel(server, tunnel_into(std::make_shared<TunnelLog>()));
    EXPECT_GT(newer, older);
    // The older number no longer matches the entry, so nothing is removed.
    socket->remove_tunnel(server, older);
    EXPECT_TRUE(socket->has_tunnel(server));
    socket->remove_tunnel(server, newer);
    EXPECT_FALSE(socket->has_tunnel(server));
}

TEST_F(QuorSocketTest, TunnelQueueHoldsAtMost8192DatagramsAndWakesTheReceiver) {
    const SocketAddress server(asio::ip::make_address("192.0.2.5"), 26661);
    std::vector<std::vector<uint8_t>> storage(64, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<RecvMeta> meta(buffers.size());

    int woken = 0;
    // The poll on an empty socket leaves its wake callback behind for the next arrival.
    auto outcome = socket->poll_recv(buffers, meta, [&woken] { ++woken; });
    EXPECT_EQ(outcome.error, asio::error::would_block);
    // Runs to the limit inclusive and so delivers 8193 datagrams, one more than fits.
    for (size_t i = 0; i <= QuorSocket::kTunnelQueueLimit; ++i) {
        auto datagram = filled({0x40}, 20);
        // The index is stored in bytes 1 and 2, low byte first: 8191 is 0x1FFF and becomes 0xFF,
        // 0x1F. Byte 0 stays 0x40, so each datagram counts as QUIC.
        datagram[1] = static_cast<uint8_t>(i);
        datagram[2] = static_cast<uint8_t>(i >> 8);
        socket->deliver_tunnel_datagram(server, std::move(datagram));
    }
    // A wake callback is used up by the first delivery; the other 8192 must not call it again
    // before a new poll.
    EXPECT_EQ(woken, 1);

    size_t received = 0;
    size_t last_index = 0;
    for (;;) {
        // At most 64 datagrams come per call, so the queue is emptied over many calls until the
        // socket reports an error, here that nothing is left.
        outcome = socket->poll_recv(buffers, meta, [] {});
        if (outcome.error) {
            break;
        }
        for (size_t i = 0; i < outcome.count; ++i) {
            EXPECT_EQ(meta[i].source, server);
            last_index = buffers[i][1] | (size_t{buffers[i][2]} << 8);
        }
        received += outcome.count;
    }
    EXPECT_EQ(received, QuorSocket::kTunnelQueueLimit);
    // The last index is 8191, so a full queue refuses the newcomer. Had it dropped its oldest
    // entry, the count would be the same but the last index 8192.
    EXPECT_EQ(last_index, QuorSocket::kTunnelQueueLimit - 1);
}

TEST_F(QuorSocketTest, SendControlFramesThePayloadAndRefusesMoreThan1024Bytes) {
    // Runs the coroutine to its end on this thread and returns its result, so each call is
    // finished before the next check.
    auto run = [&](std::vector<uint8_t> payload) {
        auto future = asio::co_spawn(
            io, socket->send_control(peer.address(), std::nullopt, std::move(payload)),
            asio::use_future);
        // A run that is out of work leaves the context stopped. Without the restart the second run
        // would return at once and the future would never be filled.
        io.restart();
        io.run();
        return future.get();
    };
    auto refused = run(std::vector<uint8_t>(1025, 1));
    ASSERT_FALSE(refused);
    // The oversized payload is refused as a whole; nothing shortened goes out.
    EXPECT_FALSE(peer.receive(50ms));

    ASSERT_TRUE(run(std::vector<uint8_t>(1024, 9)));
    auto datagram = peer.receive(2s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, filled({0, 3}, 1026, 9));
}

}  // namespace
}  // namespace quorvane::net

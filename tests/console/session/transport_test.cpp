/*
 * Tests TcpConnect, TcpExchange and TcpClose against a real loopback peer that runs on its own
 * thread. Each message on the wire is a two-byte big-endian length followed by that many payload
 * bytes. Replies are capped at kMaxMessage, and failures map to distinct statuses: bad length,
 * send failed and receive failed. The optional last argument of TcpExchange is a pair of
 * durations, and the second one bounds the wait for a reply. The tests check that an oversize
 * reply is drained so the stream stays in step, that early closes and stalls end the wait, and
 * that failed connects leave no descriptor open.
 */
#include "console/session/transport.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using namespace keldor;
using namespace std::chrono_literals;

namespace {

// Counts entries of /proc/self/fd, including "." and "..", so only the difference between two
// calls matters.
int OpenDescriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
}

// A loopback peer that accepts one connection and runs a script on it.
class Peer {
public:
    // Accepts a single connection on its own thread, runs the script on it, then closes it.
    explicit Peer(std::function<void(int)> script) {
        listener_ = testsupport::ListenLoopback(1, &port_);
        thread_ = std::thread([this, script] {
            int c = ::accept(listener_, nullptr, nullptr);
            // accept fails once the destructor shuts the listener down, so a peer that no client
            // reached still ends.
            if (c < 0) return;
            script(c);
            ::close(c);
        });
    }
    // Shutdown wakes a blocked accept so join cannot hang; the listener is closed only after the
    // thread no longer uses it.
    ~Peer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Reads one framed request and records it; then answers with a frame of announced length and
// payload bytes actually sent.
std::function<void(int)> Answer(std::vector<uint8_t>* seen, std::size_t announced, std::size_t sent,
                                std::chrono::milliseconds holdOpen = 0ms) {
    return [=](int c) {
        const auto body = testsupport::ReadFrame(c);
        if (!body) return;
        if (seen != nullptr) {
            *seen = {static_cast<uint8_t>(body->size() >> 8), static_cast<uint8_t>(body->size())};
            seen->insert(seen->end(), body->begin(), body->end());
        }
        // The announced length and the number of bytes actually sent may differ, so short and
        // oversize replies can be faked. Payload byte i is (i × 7) mod 256.
        std::vector<uint8_t> frame{static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
        for (std::size_t i = 0; i < sent; ++i) frame.push_back(static_cast<uint8_t>(i * 7));
        ::send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
        // Keeps the connection open after a short send, so the client's own timer, not
        // end-of-file, has to end its wait.
        std::this_thread::sleep_for(holdOpen);
    };
}

}  // namespace

TEST(TcpExchange, EmptyRequestIsTwoZeroBytesAndALargestReplyIsTaken) {
    std::vector<uint8_t> seen;
    Peer peer(Answer(&seen, kMaxMessage, kMaxMessage));
    // Sixteen chars are enough for a dotted IPv4 address plus its terminating zero.
    char local[16] = {};
    int s = TcpConnect("127.0.0.1", peer.port(), local);
    ASSERT_GE(s, 0);
    EXPECT_STREQ(local, "127.0.0.1");
    std::vector<uint8_t> reply(kMaxMessage);
    std::size_t replyLen = 0;
    ASSERT_EQ(TcpExchange(s, nullptr, 0, reply.data(), &replyLen), 0u);
    // An empty request still goes out as a frame, 0x00 0x00.
    EXPECT_EQ(seen, (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(replyLen, kMaxMessage);
    // A byte near the end of a reply exactly at the limit, matched against the peer's (i × 7)
    // pattern.
    EXPECT_EQ(reply[9215], static_cast<uint8_t>(9215 * 7));
    TcpClose(s);
}

TEST(TcpExchange, RequestIsFramedWithItsBigEndianLength) {
    std::vector<uint8_t> seen;
    Peer peer(Answer(&seen, 4, 4));
    int s = TcpConnect("127.0.0.1", peer.port(), nullptr);
    ASSERT_GE(s, 0);
    std::vector<uint8_t> req(300, 0xAB);
    std::vector<uint8_t> reply(kMaxMessage);
    std::size_t replyLen = 0;
    ASSERT_EQ(TcpExchange(s, req.data(), req.size(), reply.data(), &replyLen), 0u);
    ASSERT_EQ(seen.size(), 302u);
    EXPECT_EQ(seen[0], 0x01);
    // 300 = 0x012C, so the prefix is 0x01 then 0x2C, and 2 + 300 = 302 bytes in all.
    EXPECT_EQ(seen[1], 0x2C);
    EXPECT_EQ(replyLen, 4u);
    TcpClose(s);
}

TEST(TcpExchange, ReplyLongerThanTheLimitFailsWithBadLengthAndTheNextReplyIsReadWhole) {
    Peer peer([](int c) {
        std::vector<uint8_t> tooLong(kMaxMessage + 1, 0xEE);
        if (!testsupport::ReadFrame(c) || !testsupport::WriteFrame(c, tooLong)) return;
        if (!testsupport::ReadFrame(c)) return;
        testsupport::WriteFrame(c, {0x00, 0x00, 0x00, 0x00, 0x4F, 0x4B});
        testsupport::ReadFrame(c);  // until the console closes
    });
    int s = TcpConnect("127.0.0.1", peer.port(), nullptr);
    ASSERT_GE(s, 0);
    std::vector<uint8_t> reply(kMaxMessage);
    std::size_t replyLen = 0;
    // The oversize payload must be read and thrown away; otherwise the next exchange would read
    // its bytes as a new frame.
    EXPECT_EQ(TcpExchange(s, nullptr, 0, reply.data(), &replyLen), kStatusBadLength);
    ASSERT_EQ(TcpExchange(s, nullptr, 0, reply.data(), &replyLen), 0u);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + static_cast<long>(replyLen)),
              (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x4F, 0x4B}));
    TcpClose(s);
}

TEST(TcpExchange, ReplyLongerThanTheLimitThatEndsEarlyIsATransportFailure) {
    // Announces 100 bytes over the limit but sends only one past it, then closes. Draining the
    // excess meets end-of-file, which gives receive failed rather than bad length.
    Peer peer(Answer(nullptr, kMaxMessage + 100, kMaxMessage + 1));
    int s = TcpConnect("127.0.0.1", peer.port(), nullptr);
    ASSERT_GE(s, 0);
    std::vector<uint8_t> reply(kMaxMessage);
    std::size_t replyLen = 0;
    EXPECT_EQ(TcpExchange(s, nullptr, 0, reply.data(), &replyLen), kStatusReceiveFailed);
    TcpClose(s);
}

TEST(TcpExchange, PeerClosingInsideThePayloadFailsAtOnce) {
    // Announces 100 bytes, sends 40 and closes.
    Peer peer(Answer(nullptr, 100, 40));
    int s = TcpConnect("127.0.0.1", peer.port(), nullptr);
    ASSERT_GE(s, 0);
    std::vector<uint8_t> reply(kMaxMessage);
    std::size_t replyLen = 0;
    // A reply limit longer than the test's own time limit: a close that is waited out instead of
    // noticed makes the test time out.
    EXPECT_EQ(TcpExchange(s, nullptr, 0, reply.data(), &replyLen, {1000ms, std::chrono::hours(2)}),
              kStatusReceiveFailed);
    TcpClose(s);
}

TEST(TcpExchange, SilencePastTheLimitFails) {
    Peer peer([](int c) {
        uint8_t buf[16];
        ::recv(c, buf, sizeof buf, 0);
        ::recv(c, buf, sizeof buf, 0);  // waits until the client gives up and closes
    });
    int s = TcpConnect("127.0.0.1", peer.port(), nullptr);
    ASSERT_GE(s, 0);
    std::vector<uint8_t> reply(kMaxMessage);
    std::size_t replyLen = 0;
    auto start = std::chrono::steady_clock::now();
    // The peer never answers, so only the 300 ms reply limit ends the wait; the elapsed check
    // proves it really waited that long.
    EXPECT_EQ(TcpExchange(s, nullptr, 0, reply.data(), &replyLen, {1000ms, 300ms}), kStatusReceiveFailed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    TcpClose(s);
}

TEST(TcpExchange, PeerStallingInsideThePayloadIsBoundByTheReplyLimit) {
    // Ten of 100 announced bytes, then the connection stays open for 2 s, so the 300 ms limit must
    // end the read mid-payload.
    Peer peer(Answer(nullptr, 100, 10, 2000ms));
    int s = TcpConnect("127.0.0.1", peer.port(), nullptr);
    ASSERT_GE(s, 0);
    std::vector<uint8_t> reply(kMaxMessage);
    std::size_t replyLen = 0;
    EXPECT_EQ(TcpExchange(s, nullptr, 0, reply.data(), &replyLen, {1000ms, 300ms}), kStatusReceiveFailed);
    TcpClose(s);
}

TEST(TcpConnect, FailuresGiveMinusOneAndLeakNoDescriptor) {
    // A port nobody listens on: bind one, note it, close it.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    const int closedPort = ntohs(a.sin_port);
    ::close(probe);

    const int before = OpenDescriptors();
    EXPECT_EQ(TcpConnect("127.0.0.1", closedPort, nullptr), -1);
    EXPECT_EQ(TcpConnect("not-an-address", 8013, nullptr), -1);
    // Port 0 and port 70000 fall outside the usable range of 1 to 65535.
    EXPECT_EQ(TcpConnect("127.0.0.1", 0, nullptr), -1);
    EXPECT_EQ(TcpConnect("127.0.0.1", 70000, nullptr), -1);
    // An equal count shows each failed connect closed any socket it had opened.
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(TcpExchange, SendOnAClosedConnectionFails) {
    Peer peer([](int) {});
    int s = TcpConnect("127.0.0.1", peer.port(), nullptr);
    ASSERT_GE(s, 0);
    ::shutdown(s, SHUT_WR);
    std::vector<uint8_t> reply(kMaxMessage);
    std::size_t replyLen = 0;
    EXPECT_EQ(TcpExchange(s, nullptr, 0, reply.data(), &replyLen, {1000ms, 300ms}), kStatusSendFailed);
    TcpClose(s);
}

// Finding the owner of a loopback connection's other end: the /proc line
// parser on a table of lines, and the real lookup on a real connection.
#include "platform/proxy/peer_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <boost/asio.hpp>

namespace velonix::testing {
namespace {

TcpEnd V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  TcpEnd end;
  end.address[0] = a;
  end.address[1] = b;
  end.address[2] = c;
  end.address[3] = d;
  end.port = port;
  return end;
}

TEST(PeerOwnerTest, ParsesProcNetTcpLines) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "the table is in little-endian words";
  TcpEnd loopback6;
  loopback6.v6 = true;
  loopback6.address[15] = 1;
  loopback6.port = 0x1F99;
  TcpEnd mapped6;
  mapped6.v6 = true;
  mapped6.address[10] = 0xff;
  mapped6.address[11] = 0xff;
  mapped6.address[12] = 127;
  mapped6.address[15] = 1;
  mapped6.port = 0xA2C4;
  struct Case {
    const char* name;
    const char* line;
    bool ok;
    TcpEnd local;
    TcpEnd remote;
    unsigned state;
    std::uint32_t uid;
  };
  const Case cases[] = {
      {"v4 established",
       "   3: 0100007F:1F99 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000  1000        0 48219 1 "
       "0000000000000000 20 4 30 10 -1",
       true, V4(127, 0, 0, 1, 0x1F99), V4(127, 0, 0, 1, 0xA2C4), 1, 1000},
      {"v4 listening, uid 0",
       "   0: 0100007F:1F99 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1", true,
       V4(127, 0, 0, 1, 0x1F99), V4(0, 0, 0, 0, 0), 0x0A, 0},
      {"v6",
       "  12: 00000000000000000000000001000000:1F99 0000000000000000FFFF00000100007F:A2C4 01 "
       "00000000:00000000 00:00000000 00000000 65534 0 7 1",
       true, loopback6, mapped6, 1, 65534},
      {"heading",
       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       false,
       {},
       {},
       0,
       0},
      {"empty", "", false, {}, {}, 0, 0},
      {"short", "   0: 0100007F:1F99 00000000:0000 0A", false, {}, {}, 0, 0},
      {"bad address", "   0: 0100007G:1F99 00000000:0000 0A 0:0 0:0 0 1000 0 1", false, {}, {}, 0, 0},
      {"short address", "   0: 100007F:1F99 00000000:0000 0A 0:0 0:0 0 1000 0 1", false, {}, {}, 0, 0},
      {"bad port", "   0: 0100007F:1F9 00000000:0000 0A 0:0 0:0 0 1000 0 1", false, {}, {}, 0, 0},
      {"mixed families",
       "   0: 0100007F:1F99 00000000000000000000000001000000:0000 0A 0:0 0:0 0 1000 0 1",
       false,
       {},
       {},
       0,
       0},
      {"bad uid", "   0: 0100007F:1F99 00000000:0000 0A 0:0 0:0 0 -1 0 1", false, {}, {}, 0, 0},
      {"uid too large",
       "   0: 0100007F:1F99 00000000:0000 0A 0:0 0:0 0 99999999999 0 1",
       false,
       {},
       {},
       0,
       0},
      {"no slot", "0100007F:1F99 00000000:0000 0A 0:0 0:0 0 1000 0 1 2", false, {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseProcTcpLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->local, c.local) << c.name;
    EXPECT_EQ(parsed->remote, c.remote) << c.name;
    EXPECT_EQ(parsed->state, c.state) << c.name;
    EXPECT_EQ(parsed->uid, c.uid) << c.name;
  }
}

TEST(PeerOwnerTest, FindsThisProcessAsTheOwnerOfItsOwnConnection) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted(io);
  acceptor.accept(accepted);
  const auto remote = accepted.remote_endpoint();
  const auto local = accepted.local_endpoint();
  const auto peer = V4(127, 0, 0, 1, remote.port());
  const auto self = V4(127, 0, 0, 1, local.port());
  const auto uid = LoopbackPeerUid(peer, self);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, static_cast<std::uint32_t>(::geteuid()));
  const auto from_proc = LoopbackPeerUidFromProc(peer, self);
  ASSERT_TRUE(from_proc);
  EXPECT_EQ(*from_proc, *uid);
  // The accepted side's own tuple is a different socket; a closed port none.
  EXPECT_FALSE(LoopbackPeerUid(V4(127, 0, 0, 1, 1), self));
  EXPECT_FALSE(LoopbackPeerUidFromProc(V4(127, 0, 0, 1, 1), self));
}

}  // namespace
}  // namespace velonix::testing

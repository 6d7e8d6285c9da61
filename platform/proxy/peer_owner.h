// Who owns the other end of a loopback TCP connection: the proxy serves only
// the user who runs it, and on one machine every local user can reach
// 127.0.0.1.
//
// Linux: the socket is looked up by its exact four-tuple through sock_diag
// netlink (NETLINK_SOCK_DIAG, inet_diag_req_v2), and where netlink is
// refused, in /proc/net/tcp and /proc/net/tcp6. Thread-safe; no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velonix {

// One end of a TCP connection. An IPv4 address fills the first four bytes.
struct TcpEnd {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  friend bool operator==(const TcpEnd&, const TcpEnd&) = default;
};

// A socket as one line of /proc/net/tcp or /proc/net/tcp6 lists it.
struct ProcTcpSocket {
  TcpEnd local;
  TcpEnd remote;
  unsigned state = 0;
  std::uint32_t uid = 0;
};

// Parses one socket line ("  0: 0100007F:1F99 0100007F:A2C4 01 ... 1000 0 1234 ...");
// nullopt for the heading or anything malformed. Addresses are as the kernel
// prints them: each 32-bit word in this machine's byte order.
std::optional<ProcTcpSocket> ParseProcTcpLine(std::string_view line);

// The uid owning the socket whose local end is `peer` and whose remote end is
// `self` (so: the client's side of a connection we accepted, `peer` being our
// remote end). nullopt when it cannot be found.
std::optional<std::uint32_t> LoopbackPeerUid(const TcpEnd& peer, const TcpEnd& self);
// The same from /proc/net/tcp{,6} alone (what LoopbackPeerUid falls back to).
std::optional<std::uint32_t> LoopbackPeerUidFromProc(const TcpEnd& peer, const TcpEnd& self);

}  // namespace velonix

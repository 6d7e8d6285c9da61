#include "platform/proxy/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace velonix {
namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\n') ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
    if (at < line.size() && line[at] == '\n') break;
  }
  return out;
}

template <class T>
bool ParseNumber(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F99", or 32 hex digits for IPv6: each 32-bit word is printed in
// the machine's own byte order, so copying the word back gives the bytes.
bool ParseEnd(std::string_view text, TcpEnd& end) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view address = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (address.size() != 8 && address.size() != 32) return false;
  if (port.size() != 4 || !ParseNumber(port, end.port, 16)) return false;
  end.v6 = address.size() == 32;
  end.address = {};
  for (std::size_t word = 0; word * 8 < address.size(); ++word) {
    std::uint32_t value = 0;
    if (!ParseNumber(address.substr(word * 8, 8), value, 16)) return false;
    std::memcpy(end.address.data() + word * 4, &value, 4);
  }
  return true;
}

std::optional<std::uint32_t> ViaNetlink(const TcpEnd& peer, const TcpEnd& self, bool& unavailable) {
  unavailable = true;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = peer.v6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The socket asked for: its own (source) end is the peer, its far end us.
  message.request.id.idiag_sport = htons(peer.port);
  message.request.id.idiag_dport = htons(self.port);
  const std::size_t length = peer.v6 ? 16 : 4;
  std::memcpy(message.request.id.idiag_src, peer.address.data(), length);
  std::memcpy(message.request.id.idiag_dst, self.address.data(), length);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::uint32_t> uid;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t got;
    do {
      got = ::recv(fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    int left = got > 0 ? static_cast<int>(got) : 0;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // No such socket is an answer; anything else sends us to /proc.
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error == -ENOENT) unavailable = false;
        break;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        unavailable = false;
        break;
      }
    }
  }
  ::close(fd);
  return uid;
}

}  // namespace

std::optional<std::uint32_t> LoopbackPeerUidFromProc(const TcpEnd& peer, const TcpEnd& self) {
  std::ifstream table(peer.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    const auto socket = ParseProcTcpLine(line);
    if (socket && socket->local == peer && socket->remote == self) return socket->uid;
  }
  return std::nullopt;
}

std::optional<ProcTcpSocket> ParseProcTcpLine(std::string_view line) {
  const auto fields = Fields(line);
  // sl local remote st tx:rx tr:when retrnsmt uid ...
  if (fields.size() < 8) return std::nullopt;
  if (fields[0].empty() || fields[0].back() != ':') return std::nullopt;
  unsigned slot = 0;
  if (!ParseNumber(fields[0].substr(0, fields[0].size() - 1), slot, 10)) return std::nullopt;
  ProcTcpSocket out;
  if (!ParseEnd(fields[1], out.local) || !ParseEnd(fields[2], out.remote)) return std::nullopt;
  if (out.local.v6 != out.remote.v6) return std::nullopt;
  if (fields[3].size() != 2 || !ParseNumber(fields[3], out.state, 16)) return std::nullopt;
  if (!ParseNumber(fields[7], out.uid, 10)) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> LoopbackPeerUid(const TcpEnd& peer, const TcpEnd& self) {
  if (peer.v6 != self.v6) return std::nullopt;
  bool unavailable = false;
  auto uid = ViaNetlink(peer, self, unavailable);
  if (uid || !unavailable) return uid;
  return LoopbackPeerUidFromProc(peer, self);
}

}  // namespace velonix

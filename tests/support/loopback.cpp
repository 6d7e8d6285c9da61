/*
 * Picks an unused loopback port and tells whether a port accepts TCP connections.
 */
#include "support/loopback.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velonix::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::uint16_t FreePort() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so the port is not reserved.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

bool Accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

}  // namespace velonix::testing

// One thread accepts; each connection gets a thread of its own running blocking
// reads and writes. To stop promptly, the destructor shuts down every live
// socket (which wakes a blocked read or write) and wakes every delay. The
// same code serves plain and TLS connections, templated on the stream.
#include "support/origin_server.h"

#include <brotli/encode.h>
#include <sys/socket.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <list>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/mutex.h"

namespace velonix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using TlsSocket = asio::ssl::stream<tcp::socket&>;

namespace {

// Gives templated code the TCP socket under either stream type, since options such as linger exist
// only at that level.
tcp::socket& Lowest(tcp::socket& socket) { return socket; }
tcp::socket& Lowest(TlsSocket& stream) { return stream.next_layer(); }

// Ends what this side sends; over TLS with a close_notify first, so that a
// body ended by the close is not taken for a truncation.
void EndSending(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}
// The close_notify has to go out before the TCP send side is shut, as nothing can be sent after
// that. Errors are dropped, so a peer that is already gone still gets the TCP shutdown attempt.
void EndSending(TlsSocket& stream) {
  boost::system::error_code ec;
  stream.shutdown(ec);
  stream.next_layer().shutdown(tcp::socket::shutdown_send, ec);
}

const unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

// ALPN callback. The client's list is a run of names, each behind a length byte. For h2 then
// http/1.1, 12 bytes in all, at=0 reads length 2 and moves on to at=3; there the length is 8,
// 3+1+8 fits in 12, and out points at offset 4. The loop condition stops before a name that would
// run past the end.
int SelectHttp11(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                 unsigned int in_size, void*) {
  for (unsigned int at = 0; at < in_size && at + 1 + in[at] <= in_size; at += 1 + in[at]) {
    if (in[at] == sizeof kHttp11 && std::equal(kHttp11, kHttp11 + sizeof kHttp11, in + at + 1)) {
      *out = in + at + 1;
      *out_size = in[at];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // Without a match the handshake goes on with no protocol agreed, rather than failing.
  return SSL_TLSEXT_ERR_NOACK;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasHeader(const Headers& headers, const std::string& name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

// "http://host:port/p?q" -> "/p?q"; origin-form targets are returned as they are.
std::string OriginForm(const std::string& target) {
  auto scheme = target.find("://");
  if (target.empty() || target[0] == '/' || scheme == std::string::npos) return target;
  auto slash = target.find('/', scheme + 3);
  if (slash == std::string::npos) return "/";
  return target.substr(slash);
}

std::string PathOf(const std::string& target) {
  std::string origin = OriginForm(target);
  return origin.substr(0, origin.find('?'));
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The codings an Accept-Encoding value takes: each element whose q is not 0.
std::vector<std::string> TakenCodings(const std::string& accept_encoding) {
  // "gzip;q=0.5, br;q=0, ZSTD" gives gzip and zstd, in the client's order. The q values only
  // decide between taken and refused; they do not rank the codings.
  std::vector<std::string> taken;
  std::size_t at = 0;
  // The bound is inclusive so that an empty value or a trailing comma yields one last empty item,
  // which is skipped below. After the last item, at becomes size + 1 and the loop ends.
  while (at <= accept_encoding.size()) {
    std::size_t comma = accept_encoding.find(',', at);
    if (comma == std::string::npos) comma = accept_encoding.size();
    std::string item = Lower(accept_encoding.substr(at, comma - at));
    item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
    const auto semi = item.find(';');
    const std::string coding = item.substr(0, semi);
    // A weight made only of zeros and dots, such as 0 or 0.000, is a refusal. In 0.5 the search
    // finds the 5, so the coding is taken.
    const bool refused = semi != std::string::npos && item.compare(semi, 3, ";q=") == 0 &&
                         item.find_first_not_of("0.", semi + 3) == std::string::npos;
    if (!coding.empty() && !refused) taken.push_back(coding);
    at = comma + 1;
  }
  return taken;
}

// Compresses in one call. window_bits also picks the wrapper: MAX_WBITS gives the zlib format, and
// adding 16 gives gzip.
std::string Deflated(const std::string& body, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound needs the initialised stream, and its size is enough for a single deflate call
  // with Z_FINISH to reach Z_STREAM_END.
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // The size is taken and the stream freed before the result is checked, so the throw below leaks
  // no zlib state.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

// Names are compared exactly, in lower case; one outside these four throws std::invalid_argument.
std::string EncodeBody(const std::string& coding, const std::string& body) {
  if (coding == "gzip") return Deflated(body, 16 + MAX_WBITS);
  if (coding == "deflate") return Deflated(body, MAX_WBITS);
  if (coding == "br") {
    std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
    std::string out(size == 0 ? body.size() + 1024 : size, '\0');
    // size goes in as the room available and comes back as the number of bytes written, hence the
    // resize after it.
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                               reinterpret_cast<const std::uint8_t*>(body.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
      throw std::runtime_error("BrotliEncoderCompress failed");
    out.resize(size);
    return out;
  }
  if (coding == "zstd") {
    std::string out(ZSTD_compressBound(body.size()), '\0');
    const std::size_t size = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 3);
    if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress failed");
    out.resize(size);
    return out;
  }
  throw std::invalid_argument("no encoder for " + coding);
}

std::string OriginRequest::Header(const std::string& name) const {
  // When a header is repeated, the first one sent wins.
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return "";
}

struct OriginServer::Impl {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;  // only owns the sockets; never run
  tcp::acceptor acceptor{io};
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::thread accept_thread;
  // Set along with address and port before the accept thread starts and not changed later, so
  // these are read without the mutex.
  std::shared_ptr<asio::ssl::context> tls;  // null: plain http
  std::atomic<std::size_t> accepted{0}, full_handshakes{0}, resumed_handshakes{0}, failed_handshakes{0};
  std::atomic<std::uint64_t> sent{0};  // response bytes written, heads included

  mutable Mutex mutex;
  CondVar wake;
  bool stopping GUARDED_BY(mutex) = false;
  std::map<std::string, OriginResponse> routes GUARDED_BY(mutex);
  std::function<std::optional<OriginResponse>(const OriginRequest&)> fallback GUARDED_BY(mutex);
  std::chrono::milliseconds extra_delay GUARDED_BY(mutex){0};
  std::vector<OriginRequest> log GUARDED_BY(mutex);
  std::set<int> live_fds GUARDED_BY(mutex);  // sockets in use; shut down on stop

  struct Connection {
    std::thread thread;
    // Set as the connection thread's last step, so a join after seeing it waits only for the
    // thread to exit.
    std::atomic<bool> done{false};
  };
  // A list, because each thread keeps a reference to its own element, which must stay put while
  // others are added or erased.
  std::list<Connection> connections;  // touched by the accept thread and the destructor after it ended

  // False when stopping.
  bool Sleep(std::chrono::milliseconds ms) {
    if (ms.count() <= 0) return !Stopping();
    // The deadline is fixed once, so a wake that finds stopping still false waits only for the
    // time left. The destructor sets stopping and notifies, which ends a long delay early.
    const auto deadline = std::chrono::steady_clock::now() + ms;
    MutexLock lock(mutex);
    while (!stopping) {
      if (!wake.WaitUntil(mutex, deadline)) break;
    }
    return !stopping;
  }

  bool Stopping() const {
    MutexLock lock(mutex);
    return stopping;
  }

  // Returns a copy, so later changes to the routes do not touch an answer under way. With routes
  // for "/p" and "/p?q=1", the target "/p?q=1" gets the second and "/p?q=2" the first.
  OriginResponse Lookup(const OriginRequest& request) {
    std::function<std::optional<OriginResponse>(const OriginRequest&)> handler;
    {
      MutexLock lock(mutex);
      auto it = routes.find(OriginForm(request.target));
      if (it == routes.end()) it = routes.find(PathOf(request.target));
      if (it != routes.end()) {
        OriginResponse found = it->second;
        found.delay += extra_delay;
        return found;
      }
      handler = fallback;
    }
    std::optional<OriginResponse> made;
    // The handler is called without the mutex, so it may use server methods that lock it. Several
    // connection threads can be in it at once, so it must guard its own state.
    if (handler) made = handler(request);
    if (!made) {
      made = OriginResponse{};
      made->status = 404;
      made->reason = "Not Found";
      made->body = "not found";
    }
    MutexLock lock(mutex);
    // The extra delay is read after the handler returns, so a value set in the meantime counts. It
    // adds up: a response delay of 50 ms and an extra 20 ms make 70 ms.
    made->delay += extra_delay;
    return *made;
  }

  void AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) {
        // The destructor sets stopping before it shuts the acceptor down, so an error seen while
        // stopping ends the loop. Other errors are retried after a short pause, which keeps a
        // lasting one from spinning.
        if (Stopping()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      ++accepted;
      // As servers do on kept-alive connections: the header and body writes
      // are not held back waiting for an acknowledgement.
      socket.set_option(tcp::no_delay(true), ec);
      int fd = socket.native_handle();
      {
        MutexLock lock(mutex);
        // The check and the insert share one lock with the destructor's pass over live_fds. Either
        // that pass sees this socket, or this thread sees stopping and drops it; no connection can
        // slip between the two.
        if (stopping) return;
        live_fds.insert(fd);
      }
      // Reap connections that have ended.
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->done) {
          it->thread.join();
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      connections.emplace_back();
      Connection& connection = connections.back();
      connection.thread = std::thread([this, &connection, s = std::move(socket)]() mutable {
        // The handshake runs on the connection's own thread, so a slow client does not hold up
        // accepting others.
        if (tls) {
          TlsSocket stream(s, *tls);
          boost::system::error_code ec;
          stream.handshake(asio::ssl::stream_base::server, ec);
          if (ec) {
            ++failed_handshakes;
          } else {
            ++(SSL_session_reused(stream.native_handle()) ? resumed_handshakes : full_handshakes);
            Serve(stream);
          }
        } else {
          Serve(s);
        }
        {
          MutexLock lock(mutex);
          // The descriptor leaves the set before it is closed. Otherwise the destructor could shut
          // down an unrelated file that had been given the same number.
          live_fds.erase(s.native_handle());
        }
        boost::system::error_code ignored;
        s.close(ignored);
        connection.done = true;
      });
    }
  }

  template <class Stream>
  bool Write(Stream& socket, const std::string& bytes) {
    boost::system::error_code ec;
    // Bytes written before an error are counted too.
    sent += asio::write(socket, asio::buffer(bytes), ec);
    return !ec;
  }

  // Reads and discards until an error, which includes the client's orderly close and the
  // destructor's shutdown.
  template <class Stream>
  static void DrainUntilClosed(Stream& socket) {
    char buffer[4096];
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(buffer), ec);
  }

  template <class Stream>
  void Serve(Stream& socket) {
    // Outlives the single request: a read may take in the start of the next one, and those bytes
    // must be kept for the next turn.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser holds one message, so each turn makes a new one. A body over 16 MiB (16 << 20
      // bytes) fails the read and ends the connection, as does a client that closes between
      // requests.
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::uint64_t{16} << 20);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      const auto& message = parser.get();
      OriginRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      std::size_t logged = 0;
      {
        MutexLock lock(mutex);
        // The request is logged before it is answered, so a test can see it while the response is
        // delayed or stalled. Its index lets Respond fill in the coding later.
        logged = log.size();
        log.push_back(request);
      }
      // Starts as what the request asks for; Respond can only turn it off.
      bool keep_alive = message.keep_alive();
      if (!Respond(socket, request, logged, keep_alive)) return;
      if (!keep_alive) {
        EndSending(socket);
        return;
      }
    }
  }

  // Puts the body in the first of the response's codings that the request
  // takes; returns that coding, "" for none.
  static std::string Encode(OriginResponse& response, const OriginRequest& request) {
    // Vary is added even if no coding matches, but not when the response offers none. The
    // response's order decides: codings br, gzip against "gzip, br" picks br.
    if (response.codings.empty()) return "";
    response.headers.emplace_back("Vary", "Accept-Encoding");
    const std::vector<std::string> taken = TakenCodings(request.Header("Accept-Encoding"));
    for (const std::string& coding : response.codings) {
      if (std::find(taken.begin(), taken.end(), coding) == taken.end()) continue;
      response.body = EncodeBody(coding, response.body);
      response.headers.emplace_back("Content-Encoding", coding);
      return coding;
    }
    return "";
  }

  // False when the connection must end. logged: where the request is in the
  // log (it may have been cleared since).
  template <class Stream>
  bool Respond(Stream& socket, const OriginRequest& request, std::size_t logged, bool& keep_alive) {
    // The response is a private copy, so encoding its body below leaves the stored route
    // uncompressed for the next request.
    OriginResponse response = Lookup(request);
    for (const OriginInterim& interim : response.interim) {
      std::string head = "HTTP/1.1 " + std::to_string(interim.status) + " " + interim.reason + "\r\n";
      for (const auto& [name, value] : interim.headers) head += name + ": " + value + "\r\n";
      if (!Write(socket, head + "\r\n")) return false;
    }
    // Done before the header is built, because Content-Length must count the encoded bytes.
    if (const std::string coding = Encode(response, request); !coding.empty()) {
      MutexLock lock(mutex);
      // After ClearLog the index may be past the end or belong to a newer request, so both the
      // size and the target are checked.
      if (logged < log.size() && log[logged].target == request.target) log[logged].answered_in = coding;
    }
    if (!Sleep(response.delay)) return false;
    // raw replaces status line, headers and body alike. Interim answers and the delay have already
    // happened by now.
    if (!response.raw.empty()) {
      Write(socket, response.raw);
      EndSending(socket);
      return false;
    }
    const bool head = request.method == "HEAD";
    // A Content-Length among the route's headers is sent as given and none is computed, so it may
    // differ from the real body size.
    const bool own_length = HasHeader(response.headers, "Content-Length");
    std::string header = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) header += name + ": " + value + "\r\n";
    if (response.chunked) {
      header += "Transfer-Encoding: chunked\r\n";
    } else if (response.send_content_length && !own_length) {
      header += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    } else if (!own_length) {
      keep_alive = false;  // the body ends with the connection
    }
    // A Connection header of the route's own is not doubled. Its value can end keep-alive, but
    // cannot restore it for a body that ends with the connection.
    if (HasHeader(response.headers, "Connection")) {
      for (const auto& [name, value] : response.headers) {
        if (EqualsNoCase(name, "Connection") && EqualsNoCase(value, "close")) keep_alive = false;
      }
    } else if (!keep_alive) {
      header += "Connection: close\r\n";
    }
    header += "\r\n";
    if (!Write(socket, header)) return false;

    if (response.stall_after_headers) {
      DrainUntilClosed(socket);
      return false;
    }
    if (response.reset_after_headers) {
      // Half the body, rounded down: 5 bytes of 10. The reset itself is sent when the connection
      // thread closes the socket after Serve returns.
      Write(socket, response.body.substr(0, response.body.size() / 2));
      // Linger 0 makes close send a reset instead of an orderly end.
      Lowest(socket).set_option(asio::socket_base::linger(true, 0));
      return false;
    }
    // A HEAD answer carries the same headers as a GET, including the length of the body that is
    // left out, and the connection can go on.
    if (head) return true;

    const std::string& body = response.body;
    // With chunk_size 4, a body of 10 goes out as 4, 4 and 2 bytes with two delays between them.
    // With chunk_size 0 the whole body is one piece; the minimum of 1 keeps the step above zero.
    const std::size_t piece =
        response.chunk_size == 0 ? std::max<std::size_t>(body.size(), 1) : response.chunk_size;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (at > 0 && !Sleep(response.chunk_delay)) return false;
      std::string part = body.substr(at, piece);
      if (response.chunked) {
        char size[32];
        // Chunk sizes are hexadecimal: a piece of 26 bytes is announced as 1a.
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        part = size + part + "\r\n";
      }
      if (!Write(socket, part)) return false;
    }
    // The zero chunk marks the end of the body; an empty chunked body consists of it alone.
    if (response.chunked && !Write(socket, "0\r\n\r\n")) return false;
    return true;
  }
};

OriginServer::OriginServer() : OriginServer(OriginTls{}) {}

OriginServer::OriginServer(const OriginTls& tls) : OriginServer(tls, "127.0.0.1") {}

OriginServer::OriginServer(const OriginTls& tls, const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = address;
  // A ready context takes precedence over the files and keeps its own ALPN setup. With neither,
  // the server speaks plain http.
  if (tls.context) {
    impl_->tls = tls.context;
  } else if (!tls.cert_file.empty()) {
    impl_->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls.cert_file.string());
    impl_->tls->use_private_key_file(tls.key_file.string(), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(impl_->tls->native_handle(), SelectHttp11, nullptr);
  }
  // Port 0 lets the system choose, so the real port is known only after bind. These calls throw on
  // failure, before any thread has started.
  tcp::endpoint endpoint(asio::ip::make_address(address), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, once everything the thread reads without a lock is in place.
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

OriginServer::~OriginServer() {
  {
    // Stopping is set before the sockets are shut down, so a thread woken by the shutdown finds it
    // true.
    MutexLock lock(impl_->mutex);
    impl_->stopping = true;
    // shutdown wakes a blocked accept, read or write without freeing the fd
    // under the thread that uses it.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->wake.NotifyAll();
  impl_->accept_thread.join();
  {
    // Connections accepted in the meantime.
    MutexLock lock(impl_->mutex);
    for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Safe to walk without a lock, as the accept thread has ended. The mutex must not be held here:
  // each connection thread takes it to remove its descriptor before it can finish.
  for (auto& connection : impl_->connections) connection.thread.join();
}

std::uint16_t OriginServer::port() const { return impl_->port; }

std::string OriginServer::HostPort() const { return impl_->address + ":" + std::to_string(impl_->port); }

std::string OriginServer::Url(const std::string& path) const {
  // The path is appended unchanged, so it should begin with a slash.
  return (impl_->tls ? "https://" : "http://") + HostPort() + path;
}

void OriginServer::Route(const std::string& path, OriginResponse response) {
  MutexLock lock(impl_->mutex);
  // Replaces an earlier route for the same path. A key that includes a query matches only that
  // exact target.
  impl_->routes[path] = std::move(response);
}

void OriginServer::SetFallback(std::function<std::optional<OriginResponse>(const OriginRequest&)> handler) {
  MutexLock lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

void OriginServer::SetExtraDelay(std::chrono::milliseconds delay) {
  MutexLock lock(impl_->mutex);
  impl_->extra_delay = delay;
}

std::vector<OriginRequest> OriginServer::Requests() const {
  MutexLock lock(impl_->mutex);
  return impl_->log;
}

std::size_t OriginServer::Hits(const std::string& path) const {
  MutexLock lock(impl_->mutex);
  // A request for "/p?q=1" counts for both "/p" and "/p?q=1", and once for each call.
  return static_cast<std::size_t>(std::count_if(
      impl_->log.begin(), impl_->log.end(),
      [&](const OriginRequest& r) { return PathOf(r.target) == path || OriginForm(r.target) == path; }));
}

void OriginServer::ClearLog() {
  MutexLock lock(impl_->mutex);
  impl_->log.clear();
}

// The counters are atomics, read without the mutex. A TLS connection is counted here before its
// handshake, so the handshake counts may lag behind.
std::size_t OriginServer::AcceptedConnections() const { return impl_->accepted; }
std::uint64_t OriginServer::BytesSent() const { return impl_->sent; }
std::size_t OriginServer::FullHandshakes() const { return impl_->full_handshakes; }
std::size_t OriginServer::ResumedHandshakes() const { return impl_->resumed_handshakes; }
std::size_t OriginServer::FailedHandshakes() const { return impl_->failed_handshakes; }

}  // namespace velonix::testing

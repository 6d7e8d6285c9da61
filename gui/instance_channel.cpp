/*
 * Lets a second start ask the running copy for its window over a local socket. Listen opens the
 * socket, Accept turns away peers of other users and connects the rest to Read, and Read acts on
 * one request per peer and hangs up. AskToShow is the calling end; it blocks and needs no
 * InstanceChannel object.
 */
#include "gui/instance_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include "gui/log.h"

namespace velonix {

namespace {

constexpr char kShowRequest[] = "show\n";
constexpr qint64 kLongestRequest = 64;

// The user id of the process at the other end of a local socket; -1 when it
// cannot be told.
long PeerUser(const QLocalSocket* peer) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  const auto fd = static_cast<int>(peer->socketDescriptor());
  // The -1 makes Accept refuse the peer, so an unknown sender is treated like a foreign one.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return -1;
  return static_cast<long>(cred.uid);
}

}  // namespace

InstanceChannel::InstanceChannel(QObject* parent) : QObject(parent) {}

InstanceChannel::~InstanceChannel() { Close(); }

QString InstanceChannel::SocketPath(const QString& folder) { return QDir(folder).filePath("velonix.socket"); }

std::string InstanceChannel::Listen(const QString& folder) {
  Close();
  QDir().mkpath(folder);
  const QString path = SocketPath(folder);
  auto* server = new QLocalServer(this);
  // Must precede listen, which creates the socket file with these access rights.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  // The lock is ours: a socket file here is a leftover of a copy that ended
  // without closing it.
  QLocalServer::removeServer(path);
  if (!server->listen(path)) {
    const std::string why = server->errorString().toStdString();
    delete server;
    return why;
  }
  server_ = server;
  connect(server_, &QLocalServer::newConnection, this, &InstanceChannel::Accept);
  return std::string();
}

bool InstanceChannel::Listening() const { return server_ != nullptr && server_->isListening(); }

void InstanceChannel::Close() {
  if (server_ == nullptr) return;
  server_->close();
  // Accepted sockets are children of the server and are deleted with it.
  delete server_;
  server_ = nullptr;
}

void InstanceChannel::Accept() {
  // server_ is tested on each pass because Read emits ShowRequested, and a slot may call Close.
  while (server_ != nullptr && server_->hasPendingConnections()) {
    QLocalSocket* peer = server_->nextPendingConnection();
    if (peer == nullptr) break;
    const long uid = PeerUser(peer);
    if (uid != static_cast<long>(::getuid())) {
      Log(LogLevel::kWarning, uid < 0 ? std::string("refused a request on the instance socket whose sender "
                                                    "could not be told")
                                      : "refused a request on the instance socket from user " +
                                            std::to_string(uid) + " (it hears its own user only)");
      peer->abort();
      peer->deleteLater();
      continue;
    }
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] { Read(peer); });
    // A caller may write and leave at once, so what it sent is read once more before the socket
    // goes.
    connect(peer, &QLocalSocket::disconnected, this, [this, peer] {
      Read(peer);
      peer->deleteLater();
    });
    // What came before the connection was taken is waiting already.
    if (peer->bytesAvailable() > 0) Read(peer);
  }
}

void InstanceChannel::Read(QLocalSocket* peer) {
  // Several signals can bring the same request here; the mark lets it act once.
  if (!peer->property("heard").isNull()) return;
  // peek leaves the bytes in place, so a request arriving as "sh" and "ow\n" is seen whole the
  // second time.
  const QByteArray request = peer->peek(kLongestRequest);
  if (!request.contains('\n')) {
    if (request.size() >= kLongestRequest) peer->abort();
    return;
  }
  peer->setProperty("heard", true);
  peer->readAll();
  if (request == kShowRequest) {
    Log(LogLevel::kInfo, "another start of Velonix asked for the window: showing it");
    emit ShowRequested();
  }
  peer->disconnectFromServer();
}

bool InstanceChannel::AskToShow(const QString& folder, int timeout_ms) {
  QLocalSocket socket;
  socket.connectToServer(SocketPath(folder));
  if (!socket.waitForConnected(timeout_ms)) return false;
  socket.write(kShowRequest);
  // True tells that the bytes were written, not that the other copy acted on them.
  const bool sent = socket.waitForBytesWritten(timeout_ms);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeout_ms);
  return sent;
}

}  // namespace velonix

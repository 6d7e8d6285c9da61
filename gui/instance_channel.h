// InstanceChannel: how a second start reaches the copy of Velonix that runs.
//
// The running copy listens on a local socket, velonix.socket, in the folder
// of its instance lock ($XDG_RUNTIME_DIR/velonix, which only its user may
// enter). A second start connects, says "show" and ends; the running copy
// then raises ShowRequested. A peer of another user is never heard: the
// socket file is the user's only, and each peer's user id is checked
// (SO_PEERCRED). Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace velonix {

class InstanceChannel final : public QObject {
  Q_OBJECT

 public:
  explicit InstanceChannel(QObject* parent = nullptr);
  ~InstanceChannel() override;

  // folder/velonix.socket.
  static QString SocketPath(const QString& folder);

  // Listens in folder; a socket left by a copy that is gone is replaced, so
  // call it only while holding the instance lock. Empty on success, else why
  // not.
  std::string Listen(const QString& folder);
  [[nodiscard]] bool Listening() const;
  void Close();

  // Asks the copy listening in folder to show its window, waiting at most
  // timeout_ms for the request to go out. True when it went out.
  static bool AskToShow(const QString& folder, int timeout_ms);

 signals:
  void ShowRequested();

 private:
  void Accept();
  void Read(QLocalSocket* peer);

  QLocalServer* server_ = nullptr;
};

}  // namespace velonix

/*
 * Listens on a local socket for a newly started process and passes that process's arguments and
 * working folder to a callback. accept() drains the pending connections, checks each peer's user
 * id and gathers bytes up to a newline; the decoded line is answered with "ok" before the callback
 * runs. The lock is taken over at construction and kept until release().
 */
#include "shell/instance_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <memory>

namespace brindle {

namespace {

// Only processes of our own user may hand over.
bool peer_is_us(const QLocalSocket* socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  const int fd = static_cast<int>(socket->socketDescriptor());
  // The kernel supplies these credentials, not the peer's own message. A failed lookup counts as a
  // foreign user.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

}  // namespace

InstanceServer::InstanceServer(InstanceLock lock, OnSecondInstance on_second, QObject* parent)
    : QObject(parent), lock_(std::move(lock)), on_second_(std::move(on_second)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

Status InstanceServer::listen() {
  const QString path = QString::fromStdString(lock_.socket_path.string());
  // We hold the lock, so a socket file here belongs to an instance that ended.
  QLocalServer::removeServer(path);
  if (!server_.listen(path)) return err(server_.errorString().toStdString());
  return ok_status();
}

void InstanceServer::stop_listening() { server_.close(); }

void InstanceServer::release() {
  // Closed before the lock goes, so that a process which then gets the lock does not find this one
  // still listening.
  server_.close();
  lock_.fd.reset();
}

void InstanceServer::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    if (!peer_is_us(socket)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    QPointer<QLocalSocket> guard(socket);
    // A peer that sends nothing useful in time is dropped.
    QTimer::singleShot(5000, socket, [guard] {
      if (guard) guard->abort();
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // One buffer per connection, kept alive by the handler below, because a line may arrive in
    // several reads.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
      buffer->append(socket->readAll());
      const qsizetype end = buffer->indexOf('\n');
      if (end < 0) {
        if (static_cast<size_t>(buffer->size()) > kHandOverMaxBytes) socket->abort();
        return;
      }
      auto hand_over = decode_hand_over(buffer->left(end).toStdString());
      if (!hand_over) {
        socket->abort();
        return;
      }
      // Sent first, so the reply does not wait for the callback's work.
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
      if (on_second_) on_second_(hand_over->args, hand_over->cwd);
    });
  }
}

}  // namespace brindle

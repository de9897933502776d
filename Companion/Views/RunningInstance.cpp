#include "Views/RunningInstance.h"

#include <optional>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

namespace fennow {

namespace {
/// A request line is a word; anything longer is not one.
constexpr qint64 longestRequest = 16;
}  // namespace

QString instanceSocketPath(const std::string& ipcSocketPath) {
    return QFileInfo(QString::fromStdString(ipcSocketPath)).absolutePath() + QStringLiteral("/instance.sock");
}

InstanceRequestServer::InstanceRequestServer(QString path, std::function<bool(InstanceRequest)> handle,
                                             QObject* parent)
    : QObject(parent), path_(std::move(path)), handle_(std::move(handle)), server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &InstanceRequestServer::accept);
}

bool InstanceRequestServer::listen() {
    QLocalServer::removeServer(path_);
    return server_->listen(path_);
}

void InstanceRequestServer::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > longestRequest) socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(longestRequest + 1).trimmed();
            std::optional<InstanceRequest> request;
            if (line == "show") request = InstanceRequest::show;
            if (line == "pair") request = InstanceRequest::pair;
            if (!request) {
                socket->abort();
                return;
            }
            const bool shown = handle_(*request);
            socket->write(shown ? "shown\n" : "no-window\n");
            socket->disconnectFromServer();
        });
    }
}

InstanceAnswer askRunningInstance(const QString& path, InstanceRequest request, int timeLimitMs) {
    const QDeadlineTimer deadline(timeLimitMs);
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) return InstanceAnswer::unreachable;
    socket.write(request == InstanceRequest::pair ? "pair\n" : "show\n");
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return InstanceAnswer::unreachable;
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            return InstanceAnswer::unreachable;
        }
    }
    const QByteArray answer = socket.readLine(longestRequest + 1).trimmed();
    if (answer == "shown") return InstanceAnswer::shown;
    if (answer == "no-window") return InstanceAnswer::noWindow;
    return InstanceAnswer::unreachable;
}

}  // namespace fennow

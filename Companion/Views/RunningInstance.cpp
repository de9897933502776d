#include "Views/RunningInstance.h"

#include <algorithm>
#include <optional>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

namespace fennow {

namespace {
/// A request line is a word; anything longer is not one.
constexpr qint64 longestRequest = 16;
/// An answer line: a word, or a pairing URI (a few hundred bytes) and a PIN.
constexpr qint64 longestAnswer = 8192;

/// A URI or PIN as it may go on the answer line: printable ASCII without blanks (a URI has none: RFC 3986).
bool isAnswerToken(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}
}  // namespace

QByteArray encodeInstanceReply(const InstanceReply& reply) {
    switch (reply.answer) {
        case InstanceAnswer::shown: return "shown\n";
        case InstanceAnswer::noWindow: return "no-window\n";
        case InstanceAnswer::pairing: {
            if (!isAnswerToken(reply.pairingURI)) return "failed\n";
            QByteArray line = "pairing " + QByteArray::fromStdString(reply.pairingURI);
            if (isAnswerToken(reply.pairingPIN)) line += " " + QByteArray::fromStdString(reply.pairingPIN);
            return line + "\n";
        }
        case InstanceAnswer::failed:
        case InstanceAnswer::unreachable: break;
    }
    return "failed\n";
}

InstanceReply decodeInstanceReply(const QByteArray& line) {
    InstanceReply reply;
    if (line == "shown") reply.answer = InstanceAnswer::shown;
    if (line == "no-window") reply.answer = InstanceAnswer::noWindow;
    if (line == "failed") reply.answer = InstanceAnswer::failed;
    if (line.startsWith("pairing ")) {
        const QList<QByteArray> words = line.mid(8).split(' ');
        if (words.size() > 2) return reply;
        reply.pairingURI = words[0].toStdString();
        if (words.size() == 2) reply.pairingPIN = words[1].toStdString();
        if (!isAnswerToken(reply.pairingURI) || (words.size() == 2 && !isAnswerToken(reply.pairingPIN))) {
            return InstanceReply{};
        }
        reply.answer = InstanceAnswer::pairing;
    }
    return reply;
}

QString instanceSocketPath(const std::string& ipcSocketPath) {
    return QFileInfo(QString::fromStdString(ipcSocketPath)).absolutePath() + QStringLiteral("/instance.sock");
}

InstanceRequestServer::InstanceRequestServer(QString path, std::function<void(InstanceRequest, Reply)> handle,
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
            // One request a connection: whatever follows it is not read.
            disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
            handle_(*request, [socket = QPointer<QLocalSocket>(socket)](const InstanceReply& reply) {
                if (!socket) return;
                socket->write(encodeInstanceReply(reply));
                socket->disconnectFromServer();
            });
        });
    }
}

InstanceReply askRunningInstance(const QString& path, InstanceRequest request, int timeLimitMs) {
    const QDeadlineTimer deadline(timeLimitMs);
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) return {};
    socket.write(request == InstanceRequest::pair ? "pair\n" : "show\n");
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return {};
    while (!socket.canReadLine()) {
        if (socket.bytesAvailable() > longestAnswer) return {};
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            return {};
        }
    }
    return decodeInstanceReply(socket.readLine(longestAnswer + 1).trimmed());
}

}  // namespace fennow

/*
 * Carries a one-line request and a one-line answer between two starts of the program over a Unix
 * socket. On the serving end, listen() ties a notifier to accept(), which drains the waiting
 * connections and hands a complete request to the handler together with a function that writes the
 * answer and closes. On the asking end, askRunningInstance blocks through connecting, writing and
 * reading under one deadline. The encode and decode functions define the answer format for both
 * ends and must change together.
 */
#include "Views/RunningInstance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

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
            // A blank or line feed inside the URI would shift the words of the line, so such a
            // reply goes out as "failed". An unusable PIN is merely left out and the URI is still
            // sent.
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
        // "pairing U 12" splits into U and 12. A trailing blank, as in "pairing U ", yields an
        // empty second word, which the token check below rejects, and three words leave the reply
        // at its default, unreachable.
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
    : QObject(parent), path_(std::move(path)), handle_(std::move(handle)) {}

InstanceRequestServer::~InstanceRequestServer() {
    // Without a successful listen() the file at the path may belong to another process, so it is
    // left alone.
    if (listenFD_ < 0) return;
    // The notifier goes before its descriptor is closed, so that it never watches a closed or
    // reused number.
    delete notifier_;
    ::close(listenFD_);
    ::unlink(QFile::encodeName(path_).constData());
}

bool InstanceRequestServer::listen() {
    if (listenFD_ >= 0) return true;
    const QByteArray path = QFile::encodeName(path_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because the terminating zero needs a byte: with a 108-byte sun_path
    // the longest path is 107 bytes. The zeroed address supplies that terminator.
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    // Non-blocking, so that the accept loop ends with EAGAIN once the queue is empty instead of
    // stalling the event loop.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    ::unlink(path.constData());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(path.size()) + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return false;
    }
    ::chmod(path.constData(), 0600);
    if (::listen(fd, 16) != 0) {
        ::close(fd);
        ::unlink(path.constData());
        return false;
    }
    // Set only after every step has succeeded: a descriptor of 0 or more tells the destructor that
    // the socket and its file are ours to remove.
    listenFD_ = fd;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &InstanceRequestServer::accept);
    return true;
}

QLocalSocket* InstanceRequestServer::nextPendingConnection() {
    for (;;) {
        // Linux does not pass the listening socket's flags on to accepted ones, so both are asked
        // for again here.
        const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            // A signal, or a client that left while queued, says nothing about the next
            // connection, so go straight on to it.
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                paused_ = false;
                return nullptr;
            }
            // Out of descriptors or memory: the connection stays waiting, the socket stays ours. Try again
            // shortly instead of spinning on it (and never give the socket up, as a QLocalServer would).
            if (!std::exchange(paused_, true)) emit acceptingPaused(error);
            // The waiting connection keeps the descriptor readable, so an enabled notifier would
            // fire again at once. If the retry fails too, this path runs again, but paused_ is
            // already true and the signal is not repeated.
            notifier_->setEnabled(false);
            QTimer::singleShot(acceptPauseMs, this, [this] {
                notifier_->setEnabled(true);
                accept();
            });
            return nullptr;
        }
        paused_ = false;
        auto* socket = new QLocalSocket(this);
        // On success the socket owns the descriptor; on failure it must be closed by hand.
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
            continue;
        }
        // The cap: the connection held longest makes room.
        std::erase_if(open_, [](const QPointer<QLocalSocket>& held) { return held.isNull(); });
        // Entries already gone were dropped just above, so only live connections count. With 8
        // held, the oldest is aborted and the new one brings the count back to 8.
        while (open_.size() >= openRequestLimit) {
            if (QLocalSocket* oldest = open_.front()) oldest->abort();
            open_.pop_front();
        }
        open_.emplace_back(socket);
        // The time limit: a request line fits in it by far.
        auto* limit = new QTimer(socket);
        limit->setObjectName(QStringLiteral("requestTimeLimit"));
        limit->setSingleShot(true);
        connect(limit, &QTimer::timeout, socket, [socket] { socket->abort(); });
        limit->start(requestTimeLimitMs);
        return socket;
    }
}

void InstanceRequestServer::requestTaken(QLocalSocket* socket) {
    // The timer is found by the name given in nextPendingConnection(), so the two strings must
    // match. Left running, it would abort a connection whose answer takes longer to prepare.
    if (auto* limit = socket->findChild<QTimer*>(QStringLiteral("requestTimeLimit"))) limit->stop();
    std::erase_if(open_, [socket](const QPointer<QLocalSocket>& held) { return held.isNull() || held == socket; });
}

void InstanceRequestServer::accept() {
    // One activation can stand for several waiting connections, so take them until none is left.
    while (QLocalSocket* socket = nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            // A line may arrive in pieces: "sh" waits for more, while over 16 bytes without a line
            // feed ends the connection.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > longestRequest) socket->abort();
                return;
            }
            // Trimming removes the line feed and also accepts "show\r\n".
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
            requestTaken(socket);
            // The handler may keep this function past the socket's life; the QPointer turns null
            // when the socket is deleted, which makes a late answer harmless.
            handle_(*request, [socket = QPointer<QLocalSocket>(socket)](const InstanceReply& reply) {
                if (!socket) return;
                socket->write(encodeInstanceReply(reply));
                // Unlike abort(), this lets the written answer go out before the connection
                // closes.
                socket->disconnectFromServer();
            });
        });
    }
}

InstanceReply askRunningInstance(const QString& path, InstanceRequest request, int timeLimitMs) {
    // One deadline covers all the waits: if connecting takes 1000 of 5000 ms, 4000 remain for
    // writing and reading.
    const QDeadlineTimer deadline(timeLimitMs);
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) return {};
    socket.write(request == InstanceRequest::pair ? "pair\n" : "show\n");
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return {};
    // A wake-up may bring only part of the line, so keep waiting until the line feed is there. A
    // connection closed before that makes the wait fail, and the default reply, unreachable, is
    // returned.
    while (!socket.canReadLine()) {
        if (socket.bytesAvailable() > longestAnswer) return {};
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            return {};
        }
    }
    return decodeInstanceReply(socket.readLine(longestAnswer + 1).trimmed());
}

}  // namespace fennow

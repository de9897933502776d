#pragma once
// One companion runs per user; a second start asks the running one to bring its window forward instead. The
// running companion listens on a local socket beside the input method's ("instance.sock", in the same private
// folder, mode 0700): a client writes one request line, "show" or "pair", and reads one answer line, then the
// connection ends. The answers: "shown" (the window, or the pairing window, is on the screen), "no-window" (a
// companion without a display, asked to show its window), "pairing URI" or "pairing URI PIN" (a companion
// without a display opened a pairing window for a "pair" request: the second start prints what the window would
// show; the PIN only where Bluetooth is there), "failed" (the pairing window closed before it was ready).

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalSocket;
class QSocketNotifier;

namespace fennow {

enum class InstanceRequest { show, pair };

enum class InstanceAnswer {
    shown,        // the running companion showed its window (the pairing window for `pair`)
    noWindow,     // it runs without a display
    pairing,      // it runs without a display and opened a pairing window for `pair`
    failed,       // the pairing window it opened for `pair` closed before it was ready
    unreachable,  // nothing answered in time, or the answer made no sense
};

struct InstanceReply {
    InstanceAnswer answer = InstanceAnswer::unreachable;
    std::string pairingURI;  // with `pairing`
    std::string pairingPIN;  // with `pairing`, where the pairing window shows a PIN (Bluetooth); else empty
};

/// The socket's path beside the input method's socket.
QString instanceSocketPath(const std::string& ipcSocketPath);

/// The running companion's end. Requests are read on the loop and given to `handle` with a function that sends
/// the answer; it may be called later (a pairing window takes a moment to be ready), and does nothing once the
/// connection has gone. A request must come within requestTimeLimitMs of connecting and at most openRequestLimit
/// connections wait for theirs (a newer one closes the oldest), so clients that connect and say nothing cost
/// nothing for long. When accepting fails (out of descriptors) the server keeps its socket and tries again after a
/// pause.
class InstanceRequestServer : public QObject {
    Q_OBJECT
public:
    using Reply = std::function<void(const InstanceReply&)>;
    static constexpr int requestTimeLimitMs = 2000;
    static constexpr std::size_t openRequestLimit = 8;
    static constexpr int acceptPauseMs = 100;

    InstanceRequestServer(QString path, std::function<void(InstanceRequest, Reply)> handle, QObject* parent = nullptr);
    /// Closes the socket and removes its file (when listening).
    ~InstanceRequestServer() override;
    /// Takes the path (a file left there by a companion that was killed is removed: only the companion that
    /// holds the one-per-user lock calls this) and listens; false when it cannot.
    bool listen();

signals:
    /// Accepting failed (errno `error`, e.g. EMFILE) and pauses; emitted once until a connection is taken again.
    void acceptingPaused(int error);

private:
    void accept();
    /// The next waiting connection as a socket on the loop, under the time limit and the cap; null when none
    /// is waiting or accepting has to pause.
    QLocalSocket* nextPendingConnection();
    /// A request came in time: its answer is no longer under the time limit or the cap.
    void requestTaken(QLocalSocket* socket);

    QString path_;
    std::function<void(InstanceRequest, Reply)> handle_;
    int listenFD_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::deque<QPointer<QLocalSocket>> open_;  // connections held, oldest first (null once gone)
    bool paused_ = false;
};

/// A second start's end: sends `request` to the running companion and waits for its answer, at most
/// `timeLimitMs`. It blocks, and is called only before the program's own loop runs, on its way out.
InstanceReply askRunningInstance(const QString& path, InstanceRequest request, int timeLimitMs = 5000);

/// The answer line for `reply` (with its line feed), and the reply an answer line (without it) stands for.
QByteArray encodeInstanceReply(const InstanceReply& reply);
InstanceReply decodeInstanceReply(const QByteArray& line);

}  // namespace fennow

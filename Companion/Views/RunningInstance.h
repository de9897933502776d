#pragma once
// One companion runs per user; a second start asks the running one to bring its window forward instead. The
// running companion listens on a local socket beside the input method's ("instance.sock", in the same private
// folder, mode 0700): a client writes one request line, "show" or "pair", and reads one answer line, "shown" or
// "no-window" (a companion without a display), then the connection ends.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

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
    unreachable,  // nothing answered in time
};

/// The socket's path beside the input method's socket.
QString instanceSocketPath(const std::string& ipcSocketPath);

/// The running companion's end. Requests are read on the loop; `handle` answers whether a window was shown.
/// A request must come within requestTimeLimitMs of connecting and at most openRequestLimit connections wait
/// for theirs (a newer one closes the oldest), so clients that connect and say nothing cost nothing for long. When
/// accepting fails (out of descriptors) the server keeps its socket and tries again after a pause.
class InstanceRequestServer : public QObject {
    Q_OBJECT
public:
    static constexpr int requestTimeLimitMs = 2000;
    static constexpr std::size_t openRequestLimit = 8;
    static constexpr int acceptPauseMs = 100;

    InstanceRequestServer(QString path, std::function<bool(InstanceRequest)> handle, QObject* parent = nullptr);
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
    std::function<bool(InstanceRequest)> handle_;
    int listenFD_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::deque<QPointer<QLocalSocket>> open_;  // connections held, oldest first (null once gone)
    bool paused_ = false;
};

/// A second start's end: sends `request` to the running companion and waits for its answer, at most
/// `timeLimitMs`. It blocks, and is called only before the program's own loop runs, on its way out.
InstanceAnswer askRunningInstance(const QString& path, InstanceRequest request, int timeLimitMs = 5000);

}  // namespace fennow

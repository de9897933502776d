#pragma once
// One companion runs per user; a second start asks the running one to bring its window forward instead. The
// running companion listens on a local socket beside the input method's ("instance.sock", in the same private
// folder, mode 0700): a client writes one request line, "show" or "pair", and reads one answer line, "shown" or
// "no-window" (a companion without a display), then the connection ends.

#include <functional>
#include <string>

#include <QObject>
#include <QString>

class QLocalServer;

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
class InstanceRequestServer : public QObject {
    Q_OBJECT
public:
    InstanceRequestServer(QString path, std::function<bool(InstanceRequest)> handle, QObject* parent = nullptr);
    /// Takes the path (a file left there by a companion that was killed is removed: only the companion that
    /// holds the one-per-user lock calls this) and listens; false when it cannot.
    bool listen();

private:
    void accept();

    QString path_;
    std::function<bool(InstanceRequest)> handle_;
    QLocalServer* server_;
};

/// A second start's end: sends `request` to the running companion and waits for its answer, at most
/// `timeLimitMs`. It blocks, and is called only before the program's own loop runs, on its way out.
InstanceAnswer askRunningInstance(const QString& path, InstanceRequest request, int timeLimitMs = 5000);

}  // namespace fennow

#pragma once
// Small helpers of the desktop tests: X windows with chosen properties, waiting while the Qt loop
// runs, and the text recorder program.

// Qt before Xlib: Xlib's macros (None, Bool, Status) break Qt's headers.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>
#include <signal.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "FennowHost/FrontmostApplicationSource.h"

namespace fennow::testing {

/// Runs the Qt loop until `done` or the time is up; returns `done()`. The limit is for a busy machine (a
/// program started by the daemon, the X server on the same cores): a test that passes does not wait it out.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// A top-level window on its own connection (another client, as far as the server can tell).
class TestWindow {
public:
    TestWindow() {
        display_ = XOpenDisplay(nullptr);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 200, 100, 0, 0, 0);
    }
    ~TestWindow() {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    Window id() const { return window_; }
    Display* display() const { return display_; }

    void setBytes(const char* property, const std::string& value, const char* type = "UTF8_STRING") {
        XChangeProperty(display_, window_, XInternAtom(display_, property, False), XInternAtom(display_, type, False), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size()));
    }
    void setWMClass(const std::string& instance, const std::string& windowClass) {
        std::string value = instance + '\0' + windowClass + '\0';
        XChangeProperty(display_, window_, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    }
    void setPID(long pid) {
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    void map() {
        XMapRaised(display_, window_);
        XSync(display_, False);
    }
    /// Asks the window manager to activate the window, as a pager would.
    void activate() {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window_;
        event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XSync(display_, False);
    }
    /// Grabs the keyboard for this client; true when the grab took.
    bool grabKeyboard() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (XGrabKeyboard(display_, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess) {
                XSync(display_, False);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void ungrabKeyboard() {
        XUngrabKeyboard(display_, CurrentTime);
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

/// The text recorder program, started as a child of the test; its text is read from a file.
class TextRecorder {
public:
    explicit TextRecorder(QStringList extraArguments = {}) {
        output_ = dir_.filePath(QStringLiteral("text"));
        process_.start(QStringLiteral(FENNOW_TEXT_RECORDER), QStringList{output_} + extraArguments);
        process_.waitForStarted(5000);
    }
    ~TextRecorder() {
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
    qint64 pid() const { return process_.processId(); }
    bool isUp() const { return QFile::exists(output_); }
    std::string text() const {
        QFile file(output_);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return file.readAll().toStdString();
    }

private:
    QTemporaryDir dir_;
    QString output_;
    QProcess process_;
};

/// Waits until the recorder is up and is the program in front.
inline bool recorderInFront(FrontmostApplicationSource& source, const TextRecorder& recorder) {
    return waitUntil([&] {
        auto app = source.frontmostApplication();
        return recorder.isUp() && app && app->processID == recorder.pid();
    }, std::chrono::seconds(10));
}

/// Measures how long the Qt loop went without running a 10 ms timer (a loop held up by a call).
class LoopWatch {
public:
    LoopWatch() : last_(std::chrono::steady_clock::now()) {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start(10);
    }
    /// The longest time between two ticks so far, up to now.
    std::chrono::milliseconds longestGap() {
        tick();
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
    }
    /// The most a loop that is never held up by the work may stand still while the work takes `took`: a
    /// busy machine stops every thread now and then (half a second at most), and for as long as the work
    /// it stops the work too; a call on the loop stops the loop for as long as itself, about all of `took`.
    static std::chrono::milliseconds allowedGap(std::chrono::steady_clock::duration took) {
        return std::max(std::chrono::milliseconds(500), std::chrono::duration_cast<std::chrono::milliseconds>(took / 2));
    }

private:
    void tick() {
        auto now = std::chrono::steady_clock::now();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::steady_clock::duration longest_{};
};

/// An ibus-daemon of the test's own on `socket` (a stopped one's socket file is removed before each start),
/// with `components` after the stock folder when given. Stopped by pid: continued, then terminated.
class OwnIBusDaemon {
public:
    explicit OwnIBusDaemon(QString socket, QString components = {})
        : socket_(std::move(socket)), components_(std::move(components)) {}
    ~OwnIBusDaemon() { stop(); }
    OwnIBusDaemon(const OwnIBusDaemon&) = delete;
    OwnIBusDaemon& operator=(const OwnIBusDaemon&) = delete;

    bool start() {
        QFile::remove(socket_);
        if (!components_.isEmpty()) {
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("IBUS_COMPONENT_PATH"),
                               QStringLiteral("/usr/share/ibus/component:") + components_);
            process_.setProcessEnvironment(environment);
        }
        process_.start(QStringLiteral("ibus-daemon"),
                       {QStringLiteral("--panel=disable"), QStringLiteral("--emoji-extension=disable"),
                        QStringLiteral("--config=disable"), QStringLiteral("--cache=refresh"),
                        QStringLiteral("--address=unix:path=") + socket_});
        return process_.waitForStarted(5000);
    }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        signal(SIGCONT);
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
    void signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }

private:
    QString socket_;
    QString components_;
    QProcess process_;
};

}  // namespace fennow::testing

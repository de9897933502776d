// bench-libs: FennowCompanionHost X11 Qt6::Widgets
//
// Desktop services, on a real X server (run it inside Tests/Desktop/desktop-session.sh):
//  1. active window: from a change of the root window's _NET_ACTIVE_WINDOW until the host context
//     monitor's new snapshot (event-driven; its timer is set far away), beside one X round trip
//     (XSync) on a plain connection in the same run;
//  2. paste of a 1 MB clipboard push: from the injector call (clipboard write + Control-V) until a Qt
//     text field in another process holds the whole text.
// Prints p50 and p99. Usage: fennow-bench-host [iterations]
// (The program re-runs itself with "--paste-target" as the paste's target window.)

#include <QApplication>
#include <QPlainTextEdit>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Companion/Host/IBusAutoTakeover.h"
#include "Companion/Host/LinuxHostContextMonitor.h"
#include "Companion/Host/LinuxHostSystemState.h"
#include "Companion/Host/LinuxSmartMediaInjector.h"
#include "Companion/LoopAsync.h"
#include "FennowHost/IBusInputSourceService.h"
#include "FennowHost/QtHostClipboard.h"
#include "FennowHost/SessionLockMonitor.h"
#include "FennowHost/X11FrontmostApplicationSource.h"
#include "FennowHost/XTestSyntheticKeyboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace fennow;
using Clock = std::chrono::steady_clock;

namespace {

// Measures two desktop paths from one Qt thread. Waiting goes through this helper, which keeps
// processing Qt events while it polls a condition and gives up with false once the limit has
// passed; a condition that already holds succeeds at once. The first part changes a root window
// property and waits for the monitor's snapshot counter to rise. The second starts the same
// executable as a child, waits until it is frontmost, injects text and waits for a line on the
// child's standard output. Both parts share the frontmost source, keyboard and system state, so
// these are built first.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

void report(const char* what, std::vector<double> micros) {
    if (micros.empty()) {
        std::printf("%-46s no samples\n", what);
        return;
    }
    std::sort(micros.begin(), micros.end());
    // The rank is q times the sample count, rounded down: with 200 samples p50 reads index 100 and
    // p99 index 198. The clamp keeps a q of 1 inside the vector.
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
    std::printf("%-46s p50 %9.1f us   p99 %9.1f us   (%zu runs)\n", what, at(0.5), at(0.99), micros.size());
}

// The child talks to its parent in lines on standard output: "up" with its process id once, then
// "full" for each completed paste.
int pasteTarget(int argc, char** argv) {
    QApplication app(argc, argv);
    fennow::LoopDispatcher::install();
    QPlainTextEdit edit;
    long expected = std::atol(argv[2]);
    QObject::connect(&edit, &QPlainTextEdit::textChanged, [&] {
        // A QTextDocument counts its final paragraph separator as a character, so an empty field
        // reports 1; subtracting it gives the length of the text.
        if (edit.document()->characterCount() - 1 >= expected) {
            std::printf("full\n");
            // Output to a pipe is block-buffered, so without the flush the parent would keep
            // waiting and the delay would enter its sample.
            std::fflush(stdout);
            // Emptying the field prepares the next paste. It raises textChanged again, but with a
            // length of 0, which is below the expected size and prints nothing.
            edit.clear();
        }
    });
    edit.show();
    edit.activateWindow();
    std::printf("up %lld\n", static_cast<long long>(QCoreApplication::applicationPid()));
    std::fflush(stdout);
    return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--paste-target") return pasteTarget(argc, argv);
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "needs an X display: run inside Tests/Desktop/desktop-session.sh\n");
        return 77;
    }
    // Text that is not a number gives 0: the activation part then reports no samples, while the
    // paste part still runs once.
    int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
    QApplication app(argc, argv);
    fennow::LoopDispatcher::install();

    auto frontmost = std::make_shared<X11FrontmostApplicationSource>(nullptr);
    auto keyboard = std::make_shared<XTestSyntheticKeyboard>();
    auto system = std::make_shared<LinuxHostSystemState>(std::make_shared<DBusSessionLockMonitor>(), keyboard);
    LinuxHostContextMonitor monitor(frontmost, system, std::make_shared<IBusInputSourceService>(),
                                    TargetAppClassifier({}, {}), std::chrono::hours(1));
    int snapshots = 0;
    monitor.setChangeHandler([&](const MacHostSnapshot&) { ++snapshots; });
    monitor.start();

    // 1. Active window changes, set on the root window directly.
    Display* dpy = XOpenDisplay(nullptr);
    Window root = DefaultRootWindow(dpy);
    Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    Window windows[2];
    const char* classes[2] = {"bench-a\0BenchA", "bench-b\0BenchB"};
    for (int i = 0; i < 2; ++i) {
        // The windows are never mapped; only their ids and their WM_CLASS are needed.
        windows[i] = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
        // WM_CLASS holds two strings, each ended by a NUL: 7 + 1 + 6 characters plus the literal's
        // own final NUL make 15 bytes. Both entries must keep these lengths.
        XChangeProperty(dpy, windows[i], XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(classes[i]), 15);
    }
    // Makes sure the server has created both windows before the root property names one of them to
    // other connections.
    XSync(dpy, False);
    std::vector<double> activation, roundTrip;
    for (int i = 0; i < iterations; ++i) {
        int before = snapshots;
        auto start = Clock::now();
        // Alternating between the two ids makes each round a real change of the active window.
        XChangeProperty(dpy, root, active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&windows[i % 2]), 1);
        // Xlib only queues the request; spinUntil does not touch this connection, so the change
        // might otherwise never leave the client.
        XFlush(dpy);
        // A round that times out adds to neither series, so both keep the same number of samples.
        if (!spinUntil([&] { return snapshots > before; }, std::chrono::seconds(2))) continue;
        activation.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        start = Clock::now();
        XSync(dpy, False);
        roundTrip.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    monitor.stop();
    report("active window change -> new snapshot", activation);
    report("one X round trip (XSync)", roundTrip);

    // 2. Paste of a 1 MB push into a Qt text field of another process.
    const std::size_t size = 1 << 20;
    std::string text;
    text.reserve(size);
    while (text.size() < size) text += std::string(79, 'x') + '\n';
    // The loop stops after 13,108 lines of 80 bytes, or 1,048,640, and this trims the text to
    // 1,048,576. It is plain ASCII, so the byte count equals the character count that the child
    // compares with.
    text.resize(size);
    QProcess target;
    target.start(QString::fromLocal8Bit(argv[0]), {QStringLiteral("--paste-target"), QString::number(size)});
    target.waitForReadyRead(10000);
    long long pid = 0;
    std::sscanf(target.readLine().constData(), "up %lld", &pid);
    // Synthetic keys go to whichever window has the focus, so the child must be in front before
    // the first Control-V.
    spinUntil([&] {
        auto app = frontmost->frontmostApplication();
        return app && app->processID == pid;
    }, std::chrono::seconds(10));
    auto clipboard = std::make_shared<QtHostClipboard>();
    LinuxSmartMediaInjector injector(clipboard, keyboard, system, [] { return MacHostSnapshot{}; });
    std::vector<double> paste;
    // 200 iterations give 10 pastes, and anything below 20 gives one.
    int pastes = std::max(1, iterations / 20);
    for (int i = 0; i < pastes; ++i) {
        auto start = Clock::now();
        if (QCoro::waitFor(injector.injectClipboardPush({ClipboardContentType::text, text}, false)) !=
            SmartInjectionResult::pasted()) {
            std::fprintf(stderr, "paste was not posted\n");
            break;
        }
        // The zero timeout polls the child's pipe without blocking. This process owns the
        // clipboard, so its event loop must keep running to hand the text over.
        if (!spinUntil([&] { return target.canReadLine() || target.waitForReadyRead(0); }, std::chrono::seconds(20))) {
            std::fprintf(stderr, "the target did not receive the text\n");
            break;
        }
        paste.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Consumes the "full" line; left in the buffer, it would end the next round's wait at
        // once.
        target.readLine();
    }
    report("1 MB paste: push -> target holds the text", paste);
    // The child sits in its event loop and does not exit by itself.
    target.kill();
    target.waitForFinished(3000);
    XCloseDisplay(dpy);
    return 0;
}

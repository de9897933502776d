// Another program's side of the clipboard, for scripts on the private desktop.
//
//   fennow-e2e-clipboard own MIME FILE    puts FILE's bytes on the clipboard as MIME, prints "owned" and serves
//                                         them until another program takes the clipboard (or it is stopped)
//   fennow-e2e-clipboard read MIME FILE   writes the clipboard's MIME format to FILE; exit status 1 when the
//                                         clipboard does not offer it
//
// The owner speaks Xlib itself, as small clipboard tools do: a format larger than 256 KiB goes in pieces of
// 64 KiB (INCR), one per round trip with the reader, so a large picture takes its reader a while.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMimeData>
// Xlib's macros (Status, Bool) after Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t incrThreshold = 256 * 1024;
constexpr std::size_t pieceSize = 64 * 1024;

int own(const std::string& mime, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 3;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 4;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom targets = XInternAtom(display, "TARGETS", False);
    const Atom incr = XInternAtom(display, "INCR", False);
    const Atom format = XInternAtom(display, mime.c_str(), False);
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    if (XGetSelectionOwner(display, clipboard) != window) return 5;
    std::puts("owned");
    std::fflush(stdout);

    std::map<std::pair<Window, Atom>, std::size_t> transfers;  // (requestor, property) -> bytes sent
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear) return 0;
        if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            reply.xselection.property = request.property;
            if (request.target == targets) {
                const Atom offered[] = {targets, format};
                XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 2);
            } else if (request.target == format && bytes.size() > incrThreshold) {
                XSelectInput(display, request.requestor, PropertyChangeMask);
                const long size = static_cast<long>(bytes.size());
                XChangeProperty(display, request.requestor, request.property, incr, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                transfers[{request.requestor, request.property}] = 0;
            } else if (request.target == format) {
                XChangeProperty(display, request.requestor, request.property, format, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
            } else {
                reply.xselection.property = None;
            }
            XSendEvent(display, request.requestor, False, NoEventMask, &reply);
            XFlush(display);
        } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
            // The reader took the last piece: the next one, and an empty one at the end.
            auto transfer = transfers.find({event.xproperty.window, event.xproperty.atom});
            if (transfer == transfers.end()) continue;
            const std::size_t sent = transfer->second;
            const std::size_t size = std::min(pieceSize, bytes.size() - sent);
            XChangeProperty(display, event.xproperty.window, event.xproperty.atom, format, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data() + sent), static_cast<int>(size));
            transfer->second += size;
            if (size == 0) transfers.erase(transfer);
            XFlush(display);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    if (mode == "own") return own(argv[2], argv[3]);
    if (mode != "read") return 2;
    QApplication app(argc, argv);
    const QString mime = QString::fromLocal8Bit(argv[2]);
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (data == nullptr || !data->hasFormat(mime)) return 1;
    QFile file(QString::fromLocal8Bit(argv[3]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 3;
    file.write(data->data(mime));
    return 0;
}

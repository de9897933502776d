// Renders the popover, the pairing window, the preferences window and the setup window with sample content,
// without a display, as PNG files in the folder given as the first argument.
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QTabWidget>

#include "Views/MenuBarPopoverView.h"
#include "Views/OnboardingWizardView.h"
#include "Views/PairingQRView.h"
#include "Views/PreferencesView.h"

using namespace fennow;

namespace {

bool save(QWidget& view, const QDir& folder, const char* name) {
    view.adjustSize();
    view.show();
    QApplication::processEvents();
    const QString path = folder.filePath(QString::fromLatin1(name));
    const bool ok = view.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

CachedMediaRecord record(const char* id, const char* name, MediaKind kind, std::uint64_t size, bool pinned) {
    CachedMediaRecord r;
    r.id = id;
    r.filename = name;
    r.path = std::string("/tmp/") + name;
    r.kind = kind;
    r.byteSize = size;
    r.isPinned = pinned;
    return r;
}

PopoverState samplePopover() {
    PopoverState state;
    state.connection = ConnectedPeer{"Ana's Phone", TransportMode::lan, std::nullopt};
    state.frontmostAppName = "Text Editor";
    state.pairedDeviceCount = 1;
    state.inputMethodInstalled = true;
    state.accessibilityTrusted = true;
    state.recentMedia = {record("1a2b3c4d", "IMG_2041.jpg", MediaKind::image, 3'214'000, false),
                         record("2b3c4d5e", "meeting-notes.pdf", MediaKind::file, 482'000, true),
                         record("3c4d5e6f", "voice-memo.m4a", MediaKind::audio, 1'120'000, false),
                         record("4d5e6f70", "screenshot.png", MediaKind::image, 905'000, false)};
    return state;
}

void setDark(bool dark) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, dark ? QColor(35, 35, 35) : QColor(239, 239, 239));
    palette.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
    QApplication::setPalette(palette);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    QDir folder(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(folder.absolutePath());
    bool ok = true;

    setDark(false);
    {
        MenuBarPopoverView view(PopoverActions{});
        view.render(samplePopover());
        ok &= save(view, folder, "popover.png");
    }
    {
        PairingQRView view(PairingActions{});
        PairingState state;
        state.activePairing = PairingQRCodePayload(
            1, "5E0C2A44-9B1F-4C1E-8D7A-3F2B6C9D0E11", "Desk", std::string(64, 'c'), Bytes(32, 0x5a), Bytes(16, 0xa5),
            "8A5C0F10-2B7E-4E6F-9C3D-1A2B3C4D5E6F", 1.8e9, 1.8e9 + 120, {"192.168.1.20"}, 52000);
        state.advertisedLANHosts = {"192.168.1.20"};
        state.listeningPort = 52000;
        state.pairingSecondsRemaining = 87;
        view.render(state);
        ok &= save(view, folder, "pairing.png");
    }
    {
        PreferencesView view(PreferencesActions{});
        view.render(PreferencesState{});
        ok &= save(view, folder, "preferences.png");
    }
    {
        OnboardingWizardView view(OnboardingActions{});
        view.render(OnboardingState{true, false, true});
        ok &= save(view, folder, "setup.png");
    }
    setDark(true);
    {
        MenuBarPopoverView view(PopoverActions{});
        view.render(samplePopover());
        ok &= save(view, folder, "popover-dark.png");
    }
    return ok ? 0 : 1;
}

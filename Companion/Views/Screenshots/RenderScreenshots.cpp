// Renders the popover, the pairing window, the preferences window, the setup window and the tray icon with sample
// content, without a display, as PNG files in the folder given as the first argument.
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPalette>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>

#include <memory>
#include <string>

#include "Views/FennowStrings.h"
#include "Views/FennowUserInterface.h"
#include "Views/MenuBarLabel.h"
#include "Views/MenuBarPopoverView.h"
#include "Views/OnboardingWizardView.h"
#include "Views/PairingQRView.h"
#include "Views/PreferencesView.h"

using namespace fennow;

namespace {

// The file name's suffix picks the image format. The result goes both to standard output, one line
// per image, and back to the caller, so that one failure shows in the listing and in the exit
// status.
bool saveImage(const QImage& image, const QDir& folder, const char* name) {
    const QString path = folder.filePath(QString::fromLatin1(name));
    const bool ok = image.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

/// The view at `ratio` device pixels per point (2 for a high-density screen).
bool save(QWidget& view, const QDir& folder, const char* name, qreal ratio = 1.0) {
    // The view is shrunk or grown to its size hint, shown and given its pending events first, so
    // that layout is settled before its size is read for the image.
    view.adjustSize();
    view.show();
    QApplication::processEvents();
    // The image is measured in device pixels: a view of 300 by 400 points at ratio 2 gets 600 by
    // 800. With the ratio set on the image, painting still uses points. A new QImage holds
    // uninitialised pixels, so it is cleared to transparent before anything is drawn.
    QImage image(view.size() * ratio, QImage::Format_ARGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    // Through the QWidget reference this is QWidget::render, which paints the widget, not the
    // views' own render(state), which sets their content. Callers must have called the latter
    // already.
    view.render(&image);
    // The painted pixels stay as they are; only the ratio recorded on the image returns to 1.
    image.setDevicePixelRatio(1);
    return saveImage(image, folder, name);
}

// The flag changes nothing but pinPairingAvailable, so the pictures with and without Bluetooth
// differ by that alone. The 87 seconds are set by hand, not worked out from the payload's two
// times, which lie 120 apart, so the clock plays no part here.
PairingState samplePairing(bool bluetooth) {
    PairingState state;
    // The address and the port appear both in this payload and in the state's own fields below;
    // change them together to keep the sample consistent.
    state.activePairing = PairingQRCodePayload(
        1, "5E0C2A44-9B1F-4C1E-8D7A-3F2B6C9D0E11", "Desk", std::string(64, 'c'), Bytes(32, 0x5a), Bytes(16, 0xa5),
        "8A5C0F10-2B7E-4E6F-9C3D-1A2B3C4D5E6F", 1.8e9, 1.8e9 + 120, {"192.168.1.20"}, 52000);
    state.advertisedLANHosts = {"192.168.1.20"};
    state.listeningPort = 52000;
    state.pairingSecondsRemaining = 87;
    state.pinPairingAvailable = bluetooth;
    return state;
}

/// The tray icon in its three states on panels from black to white, at 22 and 32 pixels.
QImage trayIconsOnPanels() {
    const QColor panels[] = {Qt::black, QColor(0x31, 0x36, 0x3b), QColor(0x80, 0x80, 0x80), QColor(0xf0, 0xf0, 0xf0),
                             Qt::white};
    const char* symbols[] = {"iphone.slash", "iphone.and.arrow.forward", "waveform.badge.mic"};
    const int cell = 44;
    // Six columns are two sizes times three symbols, and five rows are the five panels, giving 264
    // by 220 pixels. The loops repeat these counts, so a new panel, size or symbol needs them
    // changed too. The image is not cleared because the rows' fills cover it entirely.
    QImage image(cell * 6, cell * 5, QImage::Format_RGB32);
    QPainter painter(&image);
    for (int row = 0; row < 5; ++row) {
        painter.fillRect(0, row * cell, image.width(), cell, panels[row]);
        int column = 0;
        for (const int size : {22, 32}) {
            for (const char* symbol : symbols) {
                const QPixmap icon = trayIconPixmap(QString::fromLatin1(symbol), size);
                // Half of the spare room goes on each side: 11 pixels around a 22-pixel icon, 6
                // around a 32-pixel one. The first large icon in the second row, column 3 and row
                // 1, thus lands at x = 132 + 6 = 138 and y = 44 + 6 = 50.
                painter.drawPixmap(column * cell + (cell - size) / 2, row * cell + (cell - size) / 2, icon);
                ++column;
            }
        }
    }
    return image;
}

// The path is only composed as text; no file is created at it.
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

// A connected phone with four recent files, one of them pinned. Several pictures start from this
// state, so a change here alters the light, dark, window and banner versions of the popover
// together.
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

// Only the two window roles change; the others carry over from the current palette. Setting it on
// the application also notifies existing widgets, which is what ThemedView::changeEvent reacts to.
void setDark(bool dark) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, dark ? QColor(35, 35, 35) : QColor(239, 239, 239));
    palette.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
    QApplication::setPalette(palette);
}

}  // namespace

int main(int argc, char** argv) {
    // Qt chooses its platform plugin while QApplication is constructed, so this has to come first.
    // It replaces any value already in the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Checked after QApplication is built, since that removes Qt's own options from argc and argv;
    // what remains at index 1 is the folder.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    QDir folder(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(folder.absolutePath());
    // The &= below does not short-circuit: after a failed image the later ones are still rendered,
    // and the exit status becomes 1 at the end.
    bool ok = true;

    setDark(false);
    {
        MenuBarPopoverView view(PopoverActions{});
        view.render(samplePopover());
        ok &= save(view, folder, "popover.png");
    }
    {
        // This desktop without Bluetooth: the code alone; with Bluetooth the PIN too; and on a 2x screen.
        PairingQRView view(PairingActions{});
        view.render(samplePairing(false));
        ok &= save(view, folder, "pairing.png");
        view.render(samplePairing(true));
        ok &= save(view, folder, "pairing-bluetooth.png");
        // The view still holds the state with Bluetooth, so the 2x picture shows the same content
        // as the one before it.
        ok &= save(view, folder, "pairing@2x.png", 2.0);
    }
    {
        PreferencesView view(PreferencesActions{});
        view.render(PreferencesState{});
        ok &= save(view, folder, "preferences.png");
        // Index 1 is the second tab. The view must contain a QTabWidget, as findChild returns null
        // otherwise.
        view.findChild<QTabWidget*>()->setCurrentIndex(1);
        PreferencesState state;
        state.cacheMaxDays = 1;
        view.render(state);
        ok &= save(view, folder, "preferences-terminals.png");
    }
    {
        OnboardingWizardView view(OnboardingActions{});
        view.render(OnboardingState{true, false, true});
        ok &= save(view, folder, "setup.png");
        OnboardingState missing{false, false, true};
        missing.inputMethodSettingsAvailable = false;
        view.render(missing);
        ok &= save(view, folder, "setup-without-ibus-setup.png");
    }
    {
        MenuBarPopoverView view(PopoverActions{});
        PopoverState idle;
        idle.pairedDeviceCount = 1;
        idle.inputMethodInstalled = true;
        idle.accessibilityTrusted = true;
        view.render(idle);
        ok &= save(view, folder, "popover-idle.png");
    }
    ok &= saveImage(trayIconsOnPanels(), folder, "tray-icons.png");
    {
        // Every step done, a phone paired, after "Check Again".
        OnboardingWizardView view(OnboardingActions{});
        OnboardingState done{true, true, true};
        done.phonePaired = true;
        view.render(done);
        // The button is found by its object name, which must match the one the view sets. click()
        // runs the connected handlers before it returns, so their effect is in the picture.
        view.findChild<QPushButton*>(QStringLiteral("refreshButton"))->click();
        ok &= save(view, folder, "setup-done.png");
    }
    {
        // The caller owns the returned box. save() uses show() rather than exec(), so nothing
        // waits for an answer.
        std::unique_ptr<QMessageBox> clear(makeConfirmationBox(
            localized(QStringLiteral("confirm.clear_unpinned_title")), clearUnpinnedQuestion(3, 1'078'000'000),
            localized(QStringLiteral("confirm.clear_unpinned_accept"))));
        ok &= save(*clear, folder, "confirm-clear-unpinned.png");
        std::unique_ptr<QMessageBox> forget(makeConfirmationBox(localized(QStringLiteral("confirm.forget_title")),
                                                                forgetQuestion("Ana's Phone"),
                                                                localized(QStringLiteral("prefs.forget_device"))));
        ok &= save(*forget, folder, "confirm-forget.png");
    }
    // New states, light then dark: the menu as a window (no tray), a file that could not be shown, settings that
    // could not be read.
    for (const bool dark : {false, true}) {
        // The palette is switched before this pass builds its views, so they are coloured for it
        // from the start.
        setDark(dark);
        const std::string suffix = dark ? "-dark.png" : ".png";
        MenuBarPopoverView popover(PopoverActions{});
        PopoverState state = samplePopover();
        state.isWindow = true;
        popover.render(state);
        // The joined name is a temporary that lives until the end of this statement, long enough
        // for save() to use its characters.
        ok &= save(popover, folder, ("popover-window" + suffix).c_str());
        state.isWindow = false;
        state.statusBannerMessage = localized(QStringLiteral("banner.reveal_unavailable")).toStdString();
        state.statusBannerPath = "/home/ana/.cache/org.talvixfennow.TalvixFennow/media/2026-12-18";
        popover.render(state);
        ok &= save(popover, folder, ("popover-reveal-failed" + suffix).c_str());
        PreferencesView preferences(PreferencesActions{});
        PreferencesState settings;
        settings.unreadableSettingsFile = "/home/ana/.config/TalvixFennow/preferences.json";
        // Built from the path above so that the two always agree, ending in
        // preferences.json.unreadable.
        settings.unreadableSettingsKeptAs = settings.unreadableSettingsFile + ".unreadable";
        preferences.render(settings);
        ok &= save(preferences, folder, ("preferences-settings-reset" + suffix).c_str());
    }
    setDark(true);
    {
        MenuBarPopoverView view(PopoverActions{});
        view.render(samplePopover());
        ok &= save(view, folder, "popover-dark.png");
    }
    {
        PairingQRView view(PairingActions{});
        PairingState preparing;
        preparing.isPreparingPairing = true;
        view.render(preparing);
        ok &= save(view, folder, "pairing-preparing-dark.png");
    }
    {
        PreferencesView view(PreferencesActions{});
        PreferencesState state;
        state.autoTakeoverEnabled = false;
        view.render(state);
        ok &= save(view, folder, "preferences-dark.png");
    }
    return ok ? 0 : 1;
}

// The tray popover rendered in each state: idle and connected over each transport, the setup, Secure Input and
// banner warnings, empty and full transfer lists, both appearances; its controls call their actions; names from
// the phone are shown literally and cannot break the layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>

#include "ViewTestSupport.h"
#include "Views/FennowStrings.h"
#include "Views/MenuBarLabel.h"
#include "Views/MenuBarPopoverView.h"

namespace fennow {
namespace {

using test::part;

// Builds test records whose fields follow from the index, so a test can work out what a row should
// show. IDs are eight hex digits counting up from 00000000, kinds cycle image, file, audio, and
// only index 1 gets a true last argument, which makes the second record the pinned one. A list of
// one therefore has no pinned record, and a list of two has one of each sort.
std::vector<CachedMediaRecord> records(std::size_t count, std::uint64_t size = 1000) {
    std::vector<CachedMediaRecord> list;
    for (std::size_t i = 0; i < count; ++i) {
        const MediaKind kind = i % 3 == 0 ? MediaKind::image : (i % 3 == 1 ? MediaKind::file : MediaKind::audio);
        list.push_back(test::mediaRecord(QString::asprintf("%08zx", i).toStdString(),
                                         "file-" + std::to_string(i) + ".bin", kind, size, i == 1));
    }
    return list;
}

// Searches the whole widget tree by object name, so rows scrolled out of sight count too: the size
// of the result is the number of row widgets built, not the number in view. The tests index it as
// the top-to-bottom order of the list.
QList<CardFrame*> mediaRows(QWidget& view) {
    QList<CardFrame*> rows;
    for (auto* card : view.findChildren<CardFrame*>(QStringLiteral("mediaRow"))) rows << card;
    return rows;
}

TEST(MenuBarLabel, SymbolFollowsStreamingThenConnection) {
    // Streaming is tested before the connection, so the four combinations give only three symbols:
    // both streaming cases share the microphone one.
    EXPECT_EQ(menuBarIconName({.isStreamingInput = false, .connected = false}), "iphone.slash");
    EXPECT_EQ(menuBarIconName({.isStreamingInput = false, .connected = true}), "iphone.and.arrow.forward");
    // A preedit can arrive before the session is marked connected: streaming wins.
    EXPECT_EQ(menuBarIconName({.isStreamingInput = true, .connected = false}), "waveform.badge.mic");
    EXPECT_EQ(menuBarIconName({.isStreamingInput = true, .connected = true}), "waveform.badge.mic");
    EXPECT_EQ(menuBarTitle(), "Talvix Fennow");
    // A key with no entry comes back as the key itself, so a missing string shows up as readable
    // text instead of a blank.
    EXPECT_EQ(localized(QStringLiteral("no.such.key")), "no.such.key");
}

// Composites the icon onto each panel colour and measures contrast on the resulting pixels,
// because the icon's own pixels say nothing about how its transparent parts look on a panel. Both
// the outer edge and the symbol inside must reach a ratio of 3 on all five panels, at three sizes
// and under both application appearances.
TEST(MenuBarLabel, TrayIconReadsOnLightAndDarkPanels) {
    // The panel's colour is not known: black, dark grey, mid grey, light grey and white panels all occur, whatever
    // the application's own appearance.
    const QColor panels[] = {Qt::black, QColor(0x31, 0x36, 0x3b), QColor(0x80, 0x80, 0x80), QColor(0xf0, 0xf0, 0xf0),
                             Qt::white};
    for (const bool darkApplication : {false, true}) {
        // Set before the pixmap is made and held for the whole iteration, so the icon is drawn
        // under the appearance being tested.
        const test::ScopedAppearance appearance(darkApplication);
        for (const int size : {16, 22, 32}) {
            const QImage icon = trayIconPixmap(QStringLiteral("iphone.slash"), size).toImage();
            for (const QColor& panel : panels) {
                SCOPED_TRACE(QStringLiteral("%1 px on %2, %3 application")
                                 .arg(size)
                                 .arg(panel.name(), darkApplication ? "dark" : "light")
                                 .toStdString());
                // An opaque format filled with the panel's colour: wherever the icon is
                // transparent the panel shows through, and pixelColor() returns the final blended
                // colour.
                QImage onPanel(size, size, QImage::Format_RGB32);
                onPanel.fill(panel);
                // The painter is a temporary, so it finishes at the end of this statement and the
                // image can be read straight after.
                QPainter(&onPanel).drawImage(0, 0, icon);
                // The icon's outline (the first few pixels in from its edge, along the middle row) stands out from
                // the panel, and its symbol from what lies around it.
                double outline = 0;
                // Scans 3 pixels at sizes 16 and 22 and 5 at size 32, since 32 / 6 is 5. The best
                // pixel counts, so a soft or transparent outermost pixel does not fail the check
                // as long as a clear edge follows.
                for (int x = 0; x < std::max(3, size / 6); ++x) {
                    outline = std::max(outline, test::contrastRatio(onPanel.pixelColor(x, size / 2), panel));
                }
                EXPECT_GE(outline, 3.0);
                double symbol = 0;
                // The reference is the first pixel past the scanned outline: x is 3 at sizes 16
                // and 22, and 5 at size 32. Measuring the symbol against this pixel, not the
                // panel, checks that it can be read on the icon's own background.
                const QColor around = onPanel.pixelColor(size / 8 + 1, size / 2);
                // Covers the middle half of the icon in both directions, for example 4 to 11 at
                // size 16, which keeps the outline out of the measurement. One strongly
                // contrasting pixel is enough.
                for (int y = size / 4; y < size * 3 / 4; ++y) {
                    for (int x = size / 4; x < size * 3 / 4; ++x) {
                        symbol = std::max(symbol, test::contrastRatio(onPanel.pixelColor(x, y), around));
                    }
                }
                EXPECT_GE(symbol, 3.0);
            }
        }
    }
}

// Renders a default state under each appearance and compares colours with the theme's values for
// that appearance. The checks that something is visible also give the hidden ones their meaning:
// Qt reports a widget as visible only when its window is shown too, so an unshown view would pass
// every negative check.
TEST(MenuBarPopoverView, IdleInBothAppearancesWithAnEmptyList) {
    for (const bool dark : {false, true}) {
        const test::ScopedAppearance appearance(dark);
        const Appearance expected = dark ? Appearance::dark : Appearance::light;
        // Built after the appearance is set, so this covers a view that starts out dark; changing
        // the appearance of a live view has its own test below.
        MenuBarPopoverView view(PopoverActions{});
        PopoverState state;
        view.render(state);
        test::settle(view);
        test::savePNG(view, dark ? QStringLiteral("popover-idle-dark") : QStringLiteral("popover-idle-light"));
        EXPECT_EQ(view.appliedAppearance(), expected);
        EXPECT_EQ(view.width(), 340);
        EXPECT_EQ(part<ElidedText>(view, "statusTitle")->text(), localized(QStringLiteral("menubar.status_waiting")));
        EXPECT_EQ(part<ElidedText>(view, "statusTitle")->color(), MacFennowTheme::ink(expected));
        EXPECT_EQ(part<QLabel>(view, "pairedCount")->text(), "0 paired devices");
        EXPECT_EQ(part<StatusDot>(view, "statusDot")->color(), MacFennowTheme::mutedInk(expected));
        EXPECT_TRUE(part<QWidget>(view, "setupIncompleteButton")->isVisible());
        EXPECT_EQ(part<SymbolButton>(view, "setupIncompleteButton")->tint(), MacFennowTheme::signalOrange(expected));
        EXPECT_FALSE(part<QWidget>(view, "secureInputRow")->isVisible());
        EXPECT_FALSE(part<QWidget>(view, "banner")->isVisible());
        EXPECT_TRUE(part<QLabel>(view, "emptyText")->isVisible());
        // With no transfers, everything that describes or acts on the list goes away together and
        // the empty text takes its place.
        for (const char* hidden : {"totalSize", "clearUnpinnedButton", "storageBar", "recentScroll"}) {
            EXPECT_FALSE(part<QWidget>(view, hidden)->isVisible()) << hidden;
        }
        // Zero takes the plural form, as checked above, and one is the only singular. The first
        // pair spells out its type so that the loop's list can be deduced; the second converts to
        // it.
        for (const auto& [count, text] : {std::pair<std::size_t, const char*>{1, "1 paired device"},
                                          {2, "2 paired devices"}}) {
            state.pairedDeviceCount = count;
            view.render(state);
            EXPECT_EQ(part<QLabel>(view, "pairedCount")->text(), text);
        }
    }
}

// Changes the appearance while the view is alive and makes no further render call, so the view has
// to restyle itself. It also relies on the tests running in the light appearance outside a
// ScopedAppearance, which is what the checks after the inner block expect.
TEST(MenuBarPopoverView, SwitchesAppearanceWithoutBeingRebuilt) {
    MenuBarPopoverView view(PopoverActions{});
    PopoverState state;
    state.recentMedia = records(2);
    view.render(state);
    test::settle(view);
    auto* dot = part<StatusDot>(view, "statusDot");
    // value(0) gives nullptr for an empty list where an index would be out of range, so the
    // assertion below can report a missing row cleanly.
    auto* row = mediaRows(view).value(0);
    ASSERT_NE(row, nullptr);
    {
        const test::ScopedAppearance dark(true);
        EXPECT_EQ(view.appliedAppearance(), Appearance::dark);
        EXPECT_EQ(dot->color(), MacFennowTheme::mutedInk(Appearance::dark));
        // The row is looked up again instead of reusing the earlier pointer, so rows may be
        // rebuilt on a change of appearance. The status dot is held to more: it must be the very
        // same object.
        EXPECT_EQ(mediaRows(view).value(0)->fill(), MacFennowTheme::card(Appearance::dark));
        EXPECT_EQ(part<StatusDot>(view, "statusDot"), dot);
    }
    EXPECT_EQ(view.appliedAppearance(), Appearance::light);
    EXPECT_EQ(dot->color(), MacFennowTheme::mutedInk(Appearance::light));
}

// Each transport has its own badge text and dot colour. A connected phone also replaces the
// paired-device count with the name of the frontmost application.
TEST(MenuBarPopoverView, ConnectedOverEachTransport) {
    struct Case {
        TransportMode transport;
        const char* badge;
        QColor dot;
    };
    for (const Case c : {Case{TransportMode::lan, "Wi-Fi", FennowAccent::green()},
                         Case{TransportMode::awdl, "AWDL P2P", FennowAccent::blue()},
                         Case{TransportMode::ble, "BLE L2CAP", FennowAccent::purple()}}) {
        MenuBarPopoverView view(PopoverActions{});
        PopoverState state;
        state.connection = ConnectedPeer{"Ana's Phone", c.transport, std::nullopt};
        state.frontmostAppName = "Text Editor";
        // Both setup conditions have to hold here, or the setup warning checked at the end of the
        // loop would still be showing.
        state.inputMethodInstalled = true;
        state.accessibilityTrusted = true;
        view.render(state);
        test::settle(view);
        // The file name comes from the badge in lower case without spaces, so "BLE L2CAP" is saved
        // as popover-connected-blel2cap.
        test::savePNG(view, QStringLiteral("popover-connected-%1").arg(QString::fromLatin1(c.badge).toLower().remove(' ')));
        EXPECT_EQ(part<ElidedText>(view, "statusTitle")->text(), "Ana's Phone");
        EXPECT_EQ(part<QLabel>(view, "transportBadge")->text(), c.badge);
        EXPECT_EQ(part<StatusDot>(view, "statusDot")->color(), c.dot);
        EXPECT_FALSE(part<QLabel>(view, "rttText")->isVisible());  // no round-trip time: the badge, then the app
        EXPECT_EQ(part<ElidedText>(view, "frontmostApp")->text(), "Text Editor");
        EXPECT_FALSE(part<QLabel>(view, "pairedCount")->isVisible());
        EXPECT_FALSE(part<QWidget>(view, "setupIncompleteButton")->isVisible());
    }
}

// One view and one state run through the whole test, so each render adds to what the last one
// left. The loop ends with both setup conditions true, which keeps the setup warning out of the
// later steps.
TEST(MenuBarPopoverView, WarningsForSetupSecureInputAndBanner) {
    MenuBarPopoverView view(PopoverActions{});
    PopoverState state;
    for (const auto& [installed, trusted] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        state.inputMethodInstalled = installed;
        state.accessibilityTrusted = trusted;
        view.render(state);
        test::settle(view);
        // Either missing condition is enough to show the warning; only installed and trusted
        // together hide it.
        EXPECT_EQ(part<QWidget>(view, "setupIncompleteButton")->isVisible(), !(installed && trusted));
    }
    state.secureInputEnabled = true;
    state.statusBannerMessage = "The input method is installed and enabled.";
    view.render(state);
    test::settle(view);
    test::savePNG(view, QStringLiteral("popover-secure-input-and-banner"));
    auto* secure = part<QWidget>(view, "secureInputRow");
    auto* banner = part<QWidget>(view, "banner");
    ASSERT_TRUE(secure->isVisible());
    ASSERT_TRUE(banner->isVisible());
    // y() is relative to the parent widget, so this comparison tells the order only while both
    // rows sit in the same parent.
    EXPECT_LT(secure->y(), banner->y());  // Secure Input first, the banner under it
    EXPECT_EQ(part<QLabel>(view, "secureInputText")->palette().color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_EQ(part<ElidedText>(view, "bannerText")->text(), "The input method is installed and enabled.");
    // The path line belongs to banners that carry a path; a message alone must not leave an empty
    // line for it.
    EXPECT_FALSE(part<ElidedText>(view, "bannerPath")->isVisible());

    // A long folder path on the banner keeps both of its ends on one line; the tooltip has all of it.
    const std::string folder = "/home/someone/" + std::string(40, 'x') + "/.cache/org.talvixfennow/media/2026-12-18";
    state.statusBannerMessage = localized(QStringLiteral("banner.reveal_unavailable")).toStdString();
    state.statusBannerPath = folder;
    for (const bool dark : {false, true}) {
        const test::ScopedAppearance appearance(dark);
        view.render(state);
        test::settle(view);
        test::savePNG(view, QStringLiteral("popover-reveal-banner-") + (dark ? "dark" : "light"));
    }
    auto* path = part<ElidedText>(view, "bannerPath");
    ASSERT_TRUE(path->isVisible());
    EXPECT_EQ(path->toolTip().toStdString(), folder);
    const QStringList lines = path->displayedLines();
    // An assertion, not an expectation, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1);
    // The ellipsis has to fall in the middle: the start shows where the folder is and the end
    // shows its date, and eliding at the right would lose the date.
    EXPECT_TRUE(lines[0].contains(QChar(0x2026))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("/home/"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("2026-12-18"))) << lines[0].toStdString();
    EXPECT_EQ(view.width(), 340);
}

// The list shows the first six records in the order given, while the total and the storage bar
// count all eight: 8 times 250,000,000 is 2,000,000,000 bytes.
TEST(MenuBarPopoverView, RecentTransfersListTheNewestSixAndCountAll) {
    MenuBarPopoverView view(PopoverActions{});
    PopoverState state;
    state.recentMedia = records(8, 250'000'000);
    state.cacheMaxGB = 2.0;
    view.render(state);
    test::settle(view);
    test::savePNG(view, QStringLiteral("popover-full-list"));
    const auto rows = mediaRows(view);
    ASSERT_EQ(rows.size(), 6);
    EXPECT_EQ(rows[0]->property("mediaID").toString(), "00000000");
    EXPECT_EQ(part<QLabel>(view, "totalSize")->text(), formatByteCount(2'000'000'000));
    auto* bar = part<CapsuleBar>(view, "storageBar");
    // The cap of 2.0 is counted in units of 1024 cubed, giving 2,147,483,648 bytes, so the bar is
    // about 93 per cent full. Decimal gigabytes would have made it exactly full.
    EXPECT_DOUBLE_EQ(bar->fraction(), 2e9 / 2147483648.0);
    // The pinned record (the second) shows the filled pin in orange, the others the outline in muted ink.
    EXPECT_EQ(rows[1]->findChild<SymbolButton*>(QStringLiteral("pinButton"))->symbolName(), "pin.fill");
    EXPECT_EQ(rows[1]->findChild<SymbolButton*>(QStringLiteral("pinButton"))->tint(), MacFennowTheme::signalOrange());
    EXPECT_EQ(rows[0]->findChild<SymbolButton*>(QStringLiteral("pinButton"))->symbolName(), "pin");
    EXPECT_EQ(rows[0]->findChild<SymbolButton*>(QStringLiteral("pinButton"))->tint(), MacFennowTheme::mutedInk());
    EXPECT_EQ(rows[0]->findChild<SymbolView*>(QStringLiteral("kindSymbol"))->symbolName(), "photo");
    EXPECT_EQ(rows[1]->findChild<SymbolView*>(QStringLiteral("kindSymbol"))->symbolName(), "doc");
    EXPECT_EQ(rows[2]->findChild<SymbolView*>(QStringLiteral("kindSymbol"))->symbolName(), "waveform");
    EXPECT_LE(part<QWidget>(view, "recentScroll")->height(), 150);

    // A few bytes still show four points of orange; far above the cap the bar is full.
    state.recentMedia = records(1, 3);
    view.render(state);
    // Three bytes of a 2 GB cap would round to no width at all, so a minimum keeps the bar from
    // looking empty while something is stored. The bar pointer from the first render is used
    // again, so rendering must update the bar in place.
    EXPECT_EQ(bar->fillWidth(), 4);
    state.recentMedia = records(3, 5'000'000'000);
    view.render(state);
    // Three records of 5,000,000,000 bytes come to about seven times the cap, and the fill stops
    // at the bar's own width.
    EXPECT_EQ(bar->fillWidth(), bar->width());
}

// Converting a double that is negative, NaN or too large to an unsigned integer is undefined in
// C++, so such values must be caught before the cast. Zero, negative and NaN caps become 0, and
// infinity or 1e300 becomes the largest 64-bit value.
TEST(MenuBarPopoverView, CacheCapConvertsSafely) {
    EXPECT_EQ(cacheCapBytes(2.0), 2147483648u);
    EXPECT_EQ(cacheCapBytes(0.25), 268435456u);
    EXPECT_EQ(cacheCapBytes(0), 0u);
    EXPECT_EQ(cacheCapBytes(-3), 0u);
    EXPECT_EQ(cacheCapBytes(std::nan("")), 0u);
    EXPECT_EQ(cacheCapBytes(std::numeric_limits<double>::infinity()), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(cacheCapBytes(1e300), std::numeric_limits<std::uint64_t>::max());
    // Without a floor of one byte this would divide by zero. Here 10 / 1 is cut to 1, so anything
    // stored under a zero cap shows a full bar.
    EXPECT_DOUBLE_EQ(storageFillFraction(10, 0), 1.0);  // a zero cap counts as one byte
    EXPECT_DOUBLE_EQ(storageFillFraction(std::numeric_limits<std::uint64_t>::max(), 1), 1.0);
    // Plain addition would wrap round: the largest 64-bit value plus 5 is 4, and a huge cache
    // would look almost empty. The sum stays at the maximum instead.
    EXPECT_EQ(totalByteSize({test::mediaRecord("a", "a", MediaKind::file, std::numeric_limits<std::uint64_t>::max()),
                             test::mediaRecord("b", "b", MediaKind::file, 5)}),
              std::numeric_limits<std::uint64_t>::max());
}

// Each action appends a word to one list, so a single comparison at the end checks which actions
// ran, how often, in what order and with which argument. The list is declared before the view, so
// it outlives the callbacks that refer to it.
TEST(MenuBarPopoverView, ControlsCallTheirActions) {
    std::vector<std::string> calls;
    PopoverActions actions;
    actions.showPairing = [&] { calls.push_back("pairing"); };
    actions.showOnboarding = [&] { calls.push_back("onboarding"); };
    actions.showPreferences = [&] { calls.push_back("preferences"); };
    actions.quit = [&] { calls.push_back("quit"); };
    actions.dismissBanner = [&] { calls.push_back("dismiss"); };
    actions.setAutoTakeoverEnabled = [&](bool on) { calls.push_back(on ? "takeover on" : "takeover off"); };
    actions.clearUnpinnedCache = [&] { calls.push_back("clear"); };
    // Pinning is given the record's ID, while copying and revealing are given its path; swapping
    // them would show in the final list.
    actions.togglePin = [&](const std::string& id) { calls.push_back("pin " + id); };
    actions.copyPath = [&](const std::string& path) { calls.push_back("copy " + path); };
    actions.reveal = [&](const std::string& path) { calls.push_back("reveal " + path); };
    MenuBarPopoverView view(std::move(actions));
    PopoverState state;
    // The state is chosen so that each control has something to act on: a message gives the banner
    // its dismiss button, takeover starts on so a click turns it off, and two records give one
    // pinned and one unpinned row.
    state.statusBannerMessage = "x";
    state.autoTakeoverEnabled = true;
    state.recentMedia = records(2);
    view.render(state);
    test::settle(view);
    EXPECT_TRUE(calls.empty());  // rendering calls nothing

    part<QPushButton>(view, "showQRButton")->click();
    part<QPushButton>(view, "setupWizardButton")->click();
    part<SymbolButton>(view, "setupIncompleteButton")->click();
    part<QPushButton>(view, "preferencesButton")->click();
    part<SymbolButton>(view, "bannerDismissButton")->click();
    part<ToggleSwitch>(view, "autoTakeoverSwitch")->click();
    part<QPushButton>(view, "clearUnpinnedButton")->click();
    // Collected once and used for the rest of the test. That works because the callbacks only
    // record their calls and nothing renders in between, so the rows stay in place.
    const auto rows = mediaRows(view);
    rows[1]->findChild<SymbolButton*>(QStringLiteral("pinButton"))->click();
    auto* copy = rows[1]->findChild<SymbolButton*>(QStringLiteral("copyButton"));
    copy->click();
    // The copy answers: a tick, and a tooltip that says the path was copied, then back to the copy symbol.
    EXPECT_EQ(copy->symbolName(), "checkmark.circle.fill");
    EXPECT_EQ(copy->toolTip(), localized(QStringLiteral("menubar.path_copied")));
    // The tick goes away by itself after a while, so the test waits for the condition instead of
    // checking at once.
    EXPECT_TRUE(test::waitUntil([&] { return copy->symbolName() == "doc.on.doc"; }));
    rows[1]->findChild<SymbolButton*>(QStringLiteral("revealButton"))->click();
    part<QPushButton>(view, "quitButton")->click();
    const std::string path = state.recentMedia[1].path;
    // "onboarding" appears twice because the setup wizard button and the setup warning lead to the
    // same action.
    EXPECT_EQ(calls, (std::vector<std::string>{"pairing", "onboarding", "onboarding", "preferences", "dismiss",
                                               "takeover off", "clear", "pin 00000001", "copy " + path,
                                               "reveal " + path, "quit"}));
}

// Names come from another device, so their content and length are outside the application's
// control. The test goes through markup, then invisible control characters, then extreme lengths,
// on the same view.
TEST(MenuBarPopoverView, PhoneSuppliedNamesShowLiterallyAndNeverBreakTheLayout) {
    const std::string markup = "<b>x</b><img src=/etc/passwd>";
    MenuBarPopoverView view(PopoverActions{});
    PopoverState state;
    state.connection = ConnectedPeer{markup, TransportMode::lan, 12};
    state.frontmostAppName = markup;
    state.statusBannerMessage = markup;
    state.recentMedia = {test::mediaRecord("00000001", markup, MediaKind::file, 10)};
    view.render(state);
    test::settle(view);
    test::savePNG(view, QStringLiteral("popover-markup-names"));
    // Drawn as the characters themselves (elided at the end where the row is too narrow), never as markup.
    for (auto* text : {part<ElidedText>(view, "statusTitle"), part<ElidedText>(view, "frontmostApp"),
                       part<ElidedText>(view, "bannerText"),
                       mediaRows(view)[0]->findChild<ElidedText*>(QStringLiteral("fileName"))}) {
        // text() keeps the whole name and displayedLines() is what is drawn, so the first must
        // match exactly and the second only at its start, where elision leaves it alone.
        EXPECT_EQ(text->text().toStdString(), markup);
        const QString shown = text->displayedLines().join(QString());
        EXPECT_TRUE(shown.startsWith(QStringLiteral("<b>x</b>"))) << shown.toStdString();
    }
    EXPECT_EQ(part<QLabel>(view, "rttText")->text(), "12 ms");

    // Invisible controls that would make a name read as another are not shown; joiners stay.
    state.recentMedia = {test::mediaRecord("00000002", "\u202Egnp.exe\u2066\u00850", MediaKind::file, 10),
                         test::mediaRecord("00000003", "\U0001F469\u200D\U0001F4BB.txt", MediaKind::file, 10)};
    view.render(state);
    test::settle(view);
    EXPECT_EQ(mediaRows(view)[0]->findChild<ElidedText*>(QStringLiteral("fileName"))->text().toStdString(),
              "gnp.exe0");
    // The zero-width joiner U+200D is invisible too, but it binds the two emoji into one; removing
    // it would change the name the user sees.
    EXPECT_EQ(mediaRows(view)[1]->findChild<ElidedText*>(QStringLiteral("fileName"))->text().toStdString(),
              "\U0001F469\u200D\U0001F4BB.txt");
    state.recentMedia = {test::mediaRecord("00000001", markup, MediaKind::file, 10)};
    // QLabel's default format guesses whether a text is rich text and would interpret tags in it.
    // Requiring plain text on all labels, hidden ones included, covers those that show no phone
    // name today.
    for (auto* label : view.findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }

    // Thousands of characters, right-to-left and combining text, hundreds of transfers.
    const QString longName = QString(5000, QChar(u'W'));
    const QString rtl = QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 ").repeated(300);
    // Four accents stacked on every letter make glyphs much taller than usual, which tests the row
    // and banner heights where the long name tests the width.
    const QString combining = QString::fromUtf8("e\u0301\u0302\u0303\u0304").repeated(800);
    state.connection->deviceName = longName.toStdString();
    state.frontmostAppName = rtl.toStdString();
    state.statusBannerMessage = (rtl + combining).toStdString();
    state.recentMedia.clear();
    for (int i = 0; i < 400; ++i) {
        state.recentMedia.push_back(test::mediaRecord(QString::asprintf("%08x", i).toStdString(),
                                                      (i % 2 ? combining : rtl).toStdString(), MediaKind::image, 1));
    }
    view.render(state);
    test::settle(view);
    test::savePNG(view, QStringLiteral("popover-hostile-text"));
    EXPECT_EQ(view.width(), 340);
    // The height is bounded as well as the width: none of the long texts may push the window past
    // it, even with 400 transfers in the state.
    EXPECT_LT(view.height(), 800);
    EXPECT_EQ(mediaRows(view).size(), 6);
    // The lower limit matters as much as the upper one: a long banner must not squeeze the list
    // until it is useless.
    EXPECT_GE(part<QWidget>(view, "recentScroll")->height(), 100);
    const QStringList title = part<ElidedText>(view, "statusTitle")->displayedLines();
    ASSERT_EQ(title.size(), 1);
    // A title is elided at its end, unlike the folder path on the banner, which keeps both ends.
    EXPECT_TRUE(title[0].endsWith(QChar(0x2026)));
    EXPECT_LE(part<ElidedText>(view, "bannerText")->displayedLines().size(), 2);
    // Right-to-left and accented names alternate from row to row, so both kinds are among the six
    // rows measured.
    for (auto* row : mediaRows(view)) {
        EXPECT_LE(row->height(), 60);
    }
}

}  // namespace
}  // namespace fennow

// The setup window's steps and counter in each status, and the preferences window's controls: what they show,
// when they are enabled, what they write, and the paired-device list.
#include <gtest/gtest.h>

#include <QStyleOptionButton>
#include <QStyleOptionSlider>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>

#include "ViewTestSupport.h"
#include "Views/FennowStrings.h"
#include "Views/OnboardingWizardView.h"
#include "Views/PreferencesView.h"

namespace fennow {
namespace {

using test::part;

// Runs a table of system states through a fresh view each and checks the counter, the step symbols
// and the buttons together. Step 1 needs the first two flags, step 2 the third, and step 3 a
// paired phone, so an input method that is installed but not enabled still reads "0 of 3 done".
TEST(OnboardingWizardView, StepsAndCounterFollowTheSystemStatus) {
    struct Case {
        const char* name;
        OnboardingState state;
        const char* counter;
        bool step1Done, step2Done, step3Done;
        bool install, enable;
    };
    // Takes the state by value and returns the changed copy, so a row of the table can add a
    // paired phone to its three flags in one expression.
    const auto paired = [](OnboardingState state) {
        state.phonePaired = true;
        return state;
    };
    const Case cases[] = {
        {"nothing", {false, false, false}, "0 of 3 done", false, false, false, true, false},
        {"installed", {true, false, false}, "0 of 3 done", false, false, false, false, true},
        {"trusted", {false, false, true}, "1 of 3 done", false, true, false, true, false},
        // Both system steps done but no phone yet: the counter must not read as finished.
        {"ready-no-phone", {true, true, true}, "2 of 3 done", true, true, false, false, false},
        {"ready", paired({true, true, true}), "3 of 3 done", true, true, true, false, false},
        {"phone-only", paired({false, false, false}), "1 of 3 done", false, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnboardingWizardView view(OnboardingActions{});
        view.render(c.state);
        test::settle(view);
        test::savePNG(view, QStringLiteral("onboarding-") + QString::fromLatin1(c.name));
        auto* counter = part<QLabel>(view, "stepCounter");
        EXPECT_EQ(counter->text(), c.counter);
        // Green is kept for all three steps done; two of three stays orange, so the colour cannot
        // suggest that setup is complete while a phone is still missing.
        const bool allDone = c.step1Done && c.step2Done && c.step3Done;
        EXPECT_EQ(counter->palette().color(QPalette::WindowText),
                  allDone ? FennowAccent::green() : MacFennowTheme::signalOrange());
        const auto symbol = [&](const char* name) { return part<SymbolView>(view, name); };
        EXPECT_EQ(symbol("step1Symbol")->symbolName(), c.step1Done ? "checkmark.circle.fill" : "1.circle");
        EXPECT_EQ(symbol("step2Symbol")->symbolName(), c.step2Done ? "checkmark.circle.fill" : "2.circle");
        // "Pair your phone" is ticked only once a phone is paired.
        EXPECT_EQ(symbol("step3Symbol")->symbolName(), c.step3Done ? "checkmark.circle.fill" : "3.circle");
        // Install shows while the input method is not installed, and enable takes over once it is
        // installed but not enabled. No row of the table shows both, and with both flags set
        // neither is left.
        EXPECT_EQ(part<QPushButton>(view, "installButton")->isVisible(), c.install);
        EXPECT_EQ(part<QPushButton>(view, "enableButton")->isVisible(), c.enable);
        // These two stay in every state, so a user can return to the settings or check again after
        // the steps are ticked.
        EXPECT_TRUE(part<QPushButton>(view, "keyboardSettingsButton")->isVisible());
        EXPECT_TRUE(part<QPushButton>(view, "grantButton")->isVisible());
        // Searches for the button directly, because findChild() answers nullptr when there is no
        // such child, and that absence is what is required here.
        EXPECT_EQ(view.findChild<QPushButton*>(QStringLiteral("privacyButton")), nullptr);
    }
}

// Showing the window must ask for the system status exactly once, without a click, since the
// status may have changed while the window was closed. The view is never rendered by the test, so
// the refresh comes from the window itself.
TEST(OnboardingWizardView, RefreshesWhenShownAndButtonsCallTheirActions) {
    std::vector<std::string> calls;
    OnboardingActions actions;
    actions.refreshSystemStatus = [&] { calls.push_back("refresh"); };
    actions.installInputMethodBundle = [&] { calls.push_back("install"); };
    actions.enableInstalledInputMethod = [&] { calls.push_back("enable"); };
    actions.openInputSourcesSettings = [&] { calls.push_back("keyboard"); };
    OnboardingWizardView view(std::move(actions));
    test::settle(view);
    EXPECT_EQ(calls, std::vector<std::string>{"refresh"});
    // Some of these buttons may be hidden in the current state. click() works on a hidden button
    // as long as it is enabled, so one loop can press them all.
    for (const char* button : {"installButton", "enableButton", "keyboardSettingsButton", "grantButton",
                               "refreshButton"}) {
        part<QPushButton>(view, button)->click();
    }
    // The grant button and the refresh button both end in "refresh", which is why the word closes
    // the list twice.
    EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "install", "enable", "keyboard", "refresh", "refresh"}));
}

// A check that finds nothing new would otherwise look like a dead button, so pressing either one
// shows a line with the time. The actions are left at their defaults, so the line must appear
// whether or not a real check is connected.
TEST(OnboardingWizardView, CheckAgainAndRefreshSayWhenTheyLooked) {
    OnboardingWizardView view(OnboardingActions{});
    test::settle(view);
    auto* checked = part<QLabel>(view, "checkedAt");
    EXPECT_FALSE(checked->isVisible());  // opening the window checks too, without a word
    for (const char* button : {"grantButton", "refreshButton"}) {
        SCOPED_TRACE(button);
        // Hidden again before each press; otherwise the second button would pass on the line left
        // by the first.
        checked->hide();
        part<QPushButton>(view, button)->click();
        EXPECT_TRUE(checked->isVisible());
        // Only the fixed start of the text is compared, because the time after it differs on each
        // run.
        EXPECT_TRUE(checked->text().startsWith(QStringLiteral("Checked again at "))) << checked->text().toStdString();
    }
    test::savePNG(view, QStringLiteral("onboarding-checked-again"));
}

// Every device gets the same 64 key bytes, so tests have to tell devices apart by ID or name.
PairedDeviceRecord device(std::string id, std::string name) {
    PairedDeviceRecord record;
    record.deviceID = std::move(id);
    record.displayName = std::move(name);
    record.publicKeyRaw = Bytes(64, 0x42);
    return record;
}

// The view reports edits through its actions and takes its values from render(). The test plays
// the owner of the settings: it records each write as a word, changes the state itself and renders
// again. The booleans print as 1 and 0, since std::to_string() promotes them to integers.
TEST(PreferencesView, ControlsShowAndWriteTheSettings) {
    std::vector<std::string> writes;
    PreferencesActions actions;
    actions.setAutoTakeoverEnabled = [&](bool v) { writes.push_back("takeover " + std::to_string(v)); };
    actions.setAutoRestoreDelaySeconds = [&](double v) { writes.push_back("delay " + std::to_string(int(v))); };
    actions.setRestoreInputSourceOnPhysicalKey = [&](bool v) { writes.push_back("physical " + std::to_string(v)); };
    actions.setRestoreClipboardAfterPaste = [&](bool v) { writes.push_back("clipboard " + std::to_string(v)); };
    actions.setCustomTerminalBundleIDsRaw = [&](const std::string& v) { writes.push_back("terminals " + v); };
    actions.setCacheMaxDays = [&](std::int64_t v) { writes.push_back("days " + std::to_string(v)); };
    actions.setCacheMaxGB = [&](double v) { writes.push_back(QString::asprintf("gb %.1f", v).toStdString()); };
    std::vector<QUrl> opened;
    actions.openURL = [&](const QUrl& url) { opened.push_back(url); };
    PreferencesView view(std::move(actions));
    PreferencesState state;
    state.autoTakeoverEnabled = false;
    state.restoreInputSourceOnPhysicalKey = true;
    state.autoRestoreDelaySeconds = 17;
    state.cacheMaxDays = 7;
    state.cacheMaxGB = 2.0;
    view.render(state);
    test::settle(view);
    test::savePNG(view, QStringLiteral("preferences-general"));
    // Setting a slider, spin box or check box from code makes Qt emit the same change signals as a
    // user's edit. If rendering let those through, merely opening the window would write settings
    // back.
    EXPECT_TRUE(writes.empty());  // rendering writes nothing

    auto* physical = part<QCheckBox>(view, "restoreOnPhysicalKeyToggle");
    // The box depends on takeover being on. Being greyed out must not clear it, or the user's
    // choice would be lost when takeover is turned on again.
    EXPECT_FALSE(physical->isEnabled());  // auto-takeover off: greyed out, value kept
    EXPECT_TRUE(physical->isChecked());
    EXPECT_EQ(part<QLabel>(view, "delayValue")->text(), "17 s");
    auto* delay = part<QSlider>(view, "delaySlider");
    EXPECT_EQ(delay->minimum(), 2);
    EXPECT_EQ(delay->maximum(), 30);
    EXPECT_EQ(part<QLabel>(view, "cacheDaysLabel")->text(), "Keep for 7 days");
    EXPECT_EQ(part<QLabel>(view, "cacheSizeValue")->text(), "2.0 GB");
    auto* days = part<QSpinBox>(view, "cacheDaysStepper");
    EXPECT_EQ(days->minimum(), 1);
    EXPECT_EQ(days->maximum(), 30);
    EXPECT_TRUE(part<QLabel>(view, "versionLabel")->text().startsWith(QStringLiteral("v")));

    part<QCheckBox>(view, "autoTakeoverToggle")->click();
    // The click above only reported the new value. Here the test does what the owner would do,
    // storing it and rendering, and the dependent box becomes usable.
    state.autoTakeoverEnabled = true;
    view.render(state);
    EXPECT_TRUE(physical->isEnabled());
    // The box was rendered as checked, so this click clears it and writes "physical 0".
    physical->click();
    part<QCheckBox>(view, "restoreClipboardToggle")->click();
    delay->setValue(30);
    // QSlider cuts 99 down to its maximum of 30, which it already holds, so no change is signalled
    // and the list below has just one "delay" entry.
    delay->setValue(99);  // beyond the range: stays at 30, nothing more written
    days->setValue(8);
    // The slider counts in half gigabytes, because Qt sliders hold whole numbers only: position 7
    // is written as 3.5.
    part<QSlider>(view, "cacheSizeSlider")->setValue(7);
    auto* terminals = part<QLineEdit>(view, "terminalsField");
    // An example and a line of help a Linux user can act on.
    EXPECT_EQ(terminals->placeholderText(), "org.gnome.Terminal, kitty");
    EXPECT_TRUE(part<QLabel>(view, "terminalsHelp")->text().contains(QStringLiteral("WM_CLASS")));
    terminals->setFocus();
    // insert() goes through the line edit's editing path; setText() would not do here, as Qt does
    // not emit textEdited for it.
    terminals->insert(QStringLiteral("a"));  // a user edit
    // Compares the full list, so an extra write, such as one caused by the second render, would
    // fail as surely as a missing one.
    EXPECT_EQ(writes, (std::vector<std::string>{"takeover 1", "physical 0", "clipboard 1", "delay 30", "days 8",
                                                "gb 3.5", "terminals a"}));

    part<QPushButton>(view, "link:/privacy")->click();
    // Stops the test if nothing was opened, since the next lines read the first entry.
    ASSERT_EQ(opened.size(), 1u);
    // Checked twice on purpose: against the helper that builds addresses, and against the full
    // text, so a mistake inside the helper cannot hide.
    EXPECT_EQ(opened[0], websiteURL(QStringLiteral("/privacy")));
    EXPECT_EQ(opened[0].toString(), "https://talvixfennow.org/privacy");

    // No render follows the switch, so an open window has to recolour its labels by itself.
    const test::ScopedAppearance dark(true);
    EXPECT_EQ(view.appliedAppearance(), Appearance::dark);
    EXPECT_EQ(part<QLabel>(view, "delayValue")->palette().color(QPalette::WindowText),
              MacFennowTheme::ink(Appearance::dark));
    test::savePNG(view, QStringLiteral("preferences-general-dark"));
}

// Covers the small formatting functions directly, then the same edge values through the labels of
// a real view. Text is set during render(), so nothing here needs the window to be shown.
TEST(PreferencesView, LabelsOfEdgeValues) {
    // Only a configured build number is shown.
    EXPECT_EQ(appVersionLabel(QString(), QString()), "v1.1.1");
    EXPECT_EQ(appVersionLabel(QStringLiteral("0.1.0"), QString()), "v0.1.0");
    // The build number goes in brackets after the version; with an empty one, as in the line
    // above, the brackets go too.
    EXPECT_EQ(appVersionLabel(QStringLiteral("0.1.0"), QStringLiteral("42")), "v0.1.0 (42)");
    // Whole seconds are cut off, not rounded. NaN gives 0 and 1e300 stops at the largest 32-bit
    // integer, because casting either one directly to int is undefined.
    EXPECT_EQ(wholeSeconds(2.9), 2);
    EXPECT_EQ(wholeSeconds(std::nan("")), 0);
    EXPECT_EQ(wholeSeconds(1e300), 2147483647);
    PreferencesView view(PreferencesActions{});
    PreferencesState state;
    state.cacheMaxGB = 10.0;
    // An infinite delay has to get through the whole render without trouble; the label then shows
    // the capped number of seconds.
    state.autoRestoreDelaySeconds = std::numeric_limits<double>::infinity();
    view.render(state);
    EXPECT_EQ(part<QLabel>(view, "cacheSizeValue")->text(), "10.0 GB");
    EXPECT_EQ(part<QLabel>(view, "delayValue")->text(), "2147483647 s");
    // Counts in proper plural forms.
    for (const auto& [days, text] : {std::pair<std::int64_t, const char*>{1, "Keep for 1 day"}, {2, "Keep for 2 days"},
                                     {30, "Keep for 30 days"}}) {
        state.cacheMaxDays = days;
        view.render(state);
        EXPECT_EQ(part<QLabel>(view, "cacheDaysLabel")->text(), text);
    }
}

// Draws the window and measures the edge of each unchecked box on the picture, because a box
// without its tick is only an outline and can vanish into the background. Checked boxes would not
// show this problem.
TEST(PreferencesView, UncheckedBoxesShowInBothAppearances) {
    PreferencesView view(PreferencesActions{});
    PreferencesState state;
    state.autoTakeoverEnabled = false;
    state.restoreClipboardAfterPaste = false;
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const test::ScopedAppearance appearance(dark);
        view.render(state);
        test::settle(view);
        // Grabs the whole view, so positions below have to be in the view's coordinates. Using
        // them directly as pixel positions also assumes a device pixel ratio of 1.
        const QImage image = view.grab().toImage();
        test::savePNG(view, dark ? QStringLiteral("preferences-unchecked-dark") : QStringLiteral("preferences-unchecked"));
        for (const char* name : {"autoTakeoverToggle", "restoreClipboardToggle"}) {
            auto* box = part<QCheckBox>(view, name);
            // A checked box would be measured by its fill instead of its outline, so the test
            // stops if the state did not arrive.
            ASSERT_FALSE(box->isChecked());
            QStyleOptionButton option;
            option.initFrom(box);
            // The style reports the square relative to the check box itself; the translation moves
            // it into the coordinates of the grabbed picture. Asking the style avoids fixing the
            // square's position in the test.
            const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                                        .translated(box->mapTo(&view, QPoint(0, 0)));
            // The square's edge against the background just outside it.
            const QColor background = image.pixelColor(indicator.left() - 2, indicator.center().y());
            double best = 0;
            // Tries the first three columns and keeps the strongest, since the outline may be
            // smoothed or start a pixel further in.
            for (int x = indicator.left(); x <= indicator.left() + 2; ++x) {
                best = std::max(best, test::contrastRatio(image.pixelColor(x, indicator.center().y()), background));
            }
            EXPECT_GE(best, 3.0) << name << " on " << background.name().toStdString();
        }
    }
}

// Locates the handle through the style and compares the colour at its centre with the window's
// canvas colour in the same appearance.
TEST(PreferencesView, SliderHandlesShowInBothAppearances) {
    PreferencesView view(PreferencesActions{});
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const test::ScopedAppearance appearance(dark);
        view.render(PreferencesState{});
        test::settle(view);
        const QImage image = view.grab().toImage();
        auto* slider = part<QSlider>(view, "delaySlider");
        QStyleOptionSlider option;
        option.initFrom(slider);
        // The slider's own way of filling this option is protected, so the fields are copied by
        // hand. The handle's place follows from the range and the position; leaving them out would
        // give the rectangle of some other position.
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = slider->sliderPosition();
        option.sliderValue = slider->value();
        // As with the check boxes, the rectangle is relative to the widget and has to be moved
        // into the picture's coordinates.
        const QRect handle = slider->style()
                                 ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider)
                                 .translated(slider->mapTo(&view, QPoint(0, 0)));
        const QColor fill = image.pixelColor(handle.center());
        EXPECT_GE(test::contrastRatio(fill, MacFennowTheme::canvas(dark ? Appearance::dark : Appearance::light)),
                  dark ? 3.0 : 1.0)
            << fill.name().toStdString();
    }
}

// Goes through three stages on one view: no problem, a file that could not be read, and a file
// that was also kept under another name. The notice must name the paths, so the user can find the
// old settings.
TEST(PreferencesView, AnUnreadableSettingsFileIsExplained) {
    PreferencesView view(PreferencesActions{});
    view.render(PreferencesState{});
    test::settle(view);
    EXPECT_FALSE(part<QWidget>(view, "resetNotice")->isVisible());
    // Measured before the notice appears, for the comparison further down.
    const int plainHeight = view.height();

    PreferencesState state;
    state.unreadableSettingsFile = "/home/someone/.config/TalvixFennow/preferences.json";
    view.render(state);
    test::settle(view);
    auto* text = part<QLabel>(view, "resetNoticeText");
    EXPECT_TRUE(part<QWidget>(view, "resetNotice")->isVisible());
    EXPECT_TRUE(text->text().contains(QString::fromStdString(state.unreadableSettingsFile)));
    EXPECT_TRUE(text->text().contains(QStringLiteral("defaults")));
    // The window has to grow by the notice; at an unchanged height the notice would take its room
    // from the tabs.
    EXPECT_GT(view.height(), plainHeight);  // the tabs keep their room
    test::savePNG(view, QStringLiteral("preferences-settings-unreadable"));

    // Until now this was empty, which is the case where no copy was kept. Setting it adds the
    // second path to the same label.
    state.unreadableSettingsKeptAs = state.unreadableSettingsFile + ".unreadable";
    for (const bool dark : {false, true}) {
        const test::ScopedAppearance appearance(dark);
        view.render(state);
        test::settle(view);
        test::savePNG(view, QStringLiteral("preferences-settings-reset-") + (dark ? "dark" : "light"));
    }
    EXPECT_TRUE(text->text().contains(QString::fromStdString(state.unreadableSettingsKeptAs)));
}

// Shows the tab empty and then with two phones, on the same view, so the empty text has to give
// way when devices arrive. The second phone's name is markup and must be drawn as its own
// characters.
TEST(PreferencesView, DevicesTabListsPairedPhonesAndForgetsThem) {
    std::vector<std::string> forgotten;
    PreferencesActions actions;
    actions.forgetPairedDevice = [&](const PairedDeviceRecord& r) { forgotten.push_back(r.deviceID); };
    PreferencesView view(std::move(actions));
    // The devices are on the third tab. Qt hides the pages that are not current, so without this
    // step the visibility checks below would fail.
    part<QTabWidget>(view, "preferencesTabs")->setCurrentIndex(2);
    view.render(PreferencesState{});
    test::settle(view);
    test::savePNG(view, QStringLiteral("preferences-devices-empty"));
    EXPECT_TRUE(part<QWidget>(view, "devicesEmpty")->isVisible());
    EXPECT_EQ(part<QLabel>(view, "devicesEmptyText")->text(), localized(QStringLiteral("prefs.no_paired_devices")));

    PreferencesState state;
    const std::string markup = "<b>x</b><img src=/etc/passwd>";
    state.pairedDevices = {device("id-1", "Ana's Phone"), device("id-2", markup)};
    view.render(state);
    test::settle(view);
    test::savePNG(view, QStringLiteral("preferences-devices"));
    EXPECT_FALSE(part<QWidget>(view, "devicesEmpty")->isVisible());
    const auto rows = view.findChildren<QWidget*>(QStringLiteral("deviceRow"));
    // Stops here on a wrong count, because both rows are indexed below.
    ASSERT_EQ(rows.size(), 2);
    const auto* fingerprint = rows[0]->findChild<QLabel*>(QStringLiteral("deviceFingerprint"));
    // Only the first 16 characters are shown, followed by three full stops; the expected text is
    // worked out from the record, not written down as a constant.
    EXPECT_EQ(fingerprint->text().toStdString(), state.pairedDevices[0].fingerprintSHA256().substr(0, 16) + "...");
    auto* name = rows[1]->findChild<ElidedText*>(QStringLiteral("deviceName"));
    EXPECT_EQ(name->text().toStdString(), markup);
    EXPECT_TRUE(name->displayedLines().join(QString()).startsWith(QStringLiteral("<b>x</b>")));
    // Presses the button in the second row and expects only "id-2", which shows that each button
    // is tied to its own record. The callback has to run during the click, as nothing is waited
    // for.
    rows[1]->findChild<QPushButton*>(QStringLiteral("forgetButton"))->click();
    EXPECT_EQ(forgotten, std::vector<std::string>{"id-2"});
}

}  // namespace
}  // namespace fennow

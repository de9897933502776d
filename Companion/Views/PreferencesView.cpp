/*
 * Edits settings that the owner keeps: the view holds a copy and does not save anything itself.
 * The constructor builds three tabs and connects their controls to callbacks in actions_; a user's
 * change goes out through these, and render() writes the owner's state back into the controls.
 * While it does so it blocks the signals of the boxes, sliders and day counter, otherwise an
 * incoming state would be sent out again as a user's change. The device rows are built separately,
 * by rebuildDevices(), when the list or the appearance changes.
 */
#include "Views/PreferencesView.h"

#include <cmath>

#include <QHBoxLayout>
#include <QSignalBlocker>

#include "FennowBuildConfig.h"
#include "Views/FennowStrings.h"

namespace fennow {

// An empty version falls back to the one written here, and the build is trimmed before it is
// tested and shown: an empty version with the build " 7 " gives "v1.1.1 (7)", while a build made
// of spaces adds no brackets.
QString appVersionLabel(const QString& shortVersion, const QString& build) {
    QString label = QStringLiteral("v") + (shortVersion.isEmpty() ? QStringLiteral("1.1.1") : shortVersion);
    // Only a real build number is shown; none is invented.
    if (!build.trimmed().isEmpty()) {
        label += QStringLiteral(" (") + build.trimmed() + QStringLiteral(")");
    }
    return label;
}

// Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2. NaN is handled first, because it
// would pass through the clamp and its conversion to an integer is undefined. The clamp, to the
// 32-bit range, does the same for infinities and for values too large for the result type.
std::int64_t wholeSeconds(double seconds) {
    if (std::isnan(seconds)) {
        return 0;
    }
    return static_cast<std::int64_t>(std::clamp(std::trunc(seconds), -2147483648.0, 2147483647.0));
}

// Shows the first 16 characters. substr() accepts a shorter string and returns all of it, and the
// dots are added either way.
QString shortFingerprint(const PairedDeviceRecord& record) {
    return QString::fromStdString(record.fingerprintSHA256().substr(0, 16)) + QStringLiteral("...");
}

QUrl websiteURL(const QString& path) {
    // The site's host is the vendor prefix read backwards ("org.talvixfennow" -> "talvixfennow.org").
    QStringList labels = QString::fromLatin1(FENNOW_VENDOR_PREFIX).split(QLatin1Char('.'));
    std::reverse(labels.begin(), labels.end());
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(labels.join(QLatin1Char('.')));
    url.setPath(path.isEmpty() ? QStringLiteral("/") : path);
    return url;
}

namespace {

// These are limits of the controls, not of the stored settings: render() clamps a value to them
// for the control's position, while the text labels are written from the value itself.
constexpr int delayMinimum = 2;
constexpr int delayMaximum = 30;
constexpr int cacheDaysMinimum = 1;
constexpr int cacheDaysMaximum = 30;
// The size slider moves in halves of a gigabyte: position n is n / 2 GB, from 0.5 to 10.
constexpr int sizeStepsMinimum = 1;
constexpr int sizeStepsMaximum = 20;

QLabel* keyLabel(QWidget* parent, const char* name, const char* key, const QFont& font) {
    QLabel* label = plainLabel(parent, name, font);
    label->setText(localized(QString::fromLatin1(key)));
    return label;
}

QCheckBox* makeToggle(QWidget* parent, const char* name, const char* key) {
    auto* box = new QCheckBox(withoutMnemonics(localized(QString::fromLatin1(key))), parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

QSlider* makeSlider(QWidget* parent, const char* name, int minimum, int maximum) {
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(QString::fromLatin1(name));
    slider->setRange(minimum, maximum);
    // Arrow keys and page steps both move one position, which is a whole second for the delay and
    // half a gigabyte for the cache size.
    slider->setSingleStep(1);
    slider->setPageStep(1);
    slider->setFixedWidth(160);
    return slider;
}

// The fixed width keeps the slider beside it in place when the text gets longer, such as from "9
// s" to "10 s".
QLabel* valueLabel(QWidget* parent, const char* name, int width) {
    QLabel* label = plainLabel(parent, name, FennowFont::subheadline());
    label->setFixedWidth(width);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// Rounds to the nearest position, halves away from zero, so 2.5 gives 3. The clamp runs on doubles
// before the cast, since a value outside the range of int has no defined conversion. NaN has no
// place in the range and gives the minimum.
int clampedInt(double value, int minimum, int maximum) {
    if (std::isnan(value)) {
        return minimum;
    }
    return static_cast<int>(std::clamp(std::round(value), static_cast<double>(minimum), static_cast<double>(maximum)));
}

}  // namespace

PreferencesView::PreferencesView(PreferencesActions actions, QWidget* parent)
    : ThemedView(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("preferencesView"));
    setFixedWidth(480);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 16);
    resetNotice_ = new FilledBackground(8, this);
    resetNotice_->setObjectName(QStringLiteral("resetNotice"));
    {
        auto* layout = new QHBoxLayout(resetNotice_);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->setSpacing(8);
        resetNoticeSymbol_ = new SymbolView(14, resetNotice_);
        resetNoticeText_ = plainLabel(resetNotice_, "resetNoticeText", FennowFont::caption());
        resetNoticeText_->setWordWrap(true);
        layout->addWidget(resetNoticeSymbol_, 0, Qt::AlignTop);
        layout->addWidget(resetNoticeText_, 1);
    }
    root->addWidget(resetNotice_);
    tabs_ = new QTabWidget(this);
    tabs_->setFixedHeight(358);
    tabs_->setObjectName(QStringLiteral("preferencesTabs"));
    // The order in which the tabs are added fixes their indexes 0, 1 and 2, which applyTheme()
    // uses to set the icons.
    tabs_->addTab(makeGeneralTab(), withoutMnemonics(localized(QStringLiteral("prefs.tab.general"))));
    tabs_->addTab(makeTerminalsAndCacheTab(), withoutMnemonics(localized(QStringLiteral("prefs.tab.terminals_cache"))));
    tabs_->addTab(makeDevicesTab(), withoutMnemonics(localized(QStringLiteral("prefs.tab.devices"))));
    root->addWidget(tabs_);
    // Made after the tabs, so it is deleted after the boxes that use it.
    checkBoxStyle_ = new CheckBoxOutlineStyle;
    // QWidget::setStyle() does not take ownership of a style, so the view has to own this one.
    checkBoxStyle_->setParent(this);
    for (auto* box : {autoTakeover_, restoreOnPhysicalKey_, restoreClipboard_}) {
        box->setStyle(checkBoxStyle_);
    }
    // Comes last because render() touches widgets from all three tabs. It also fills the labels
    // that are created empty, such as the delay and cache values.
    render(PreferencesState{});
}

// Returns the tab without a parent; addTab() takes it over. A value leaves this tab through its
// callback as soon as the control changes, so there is no apply step.
QWidget* PreferencesView::makeGeneralTab() {
    auto* tab = new QWidget;
    tab->setObjectName(QStringLiteral("generalTab"));
    auto* form = new QVBoxLayout(tab);
    form->setSpacing(8);

    autoTakeover_ = makeToggle(tab, "autoTakeoverToggle", "prefs.auto_takeover");
    // toggled also fires when code changes the box, not only on a click; render() relies on its
    // signal blockers to keep this callback for the user's changes.
    connect(autoTakeover_, &QCheckBox::toggled, this,
            [this](bool on) { invokeIfSet(actions_.setAutoTakeoverEnabled, on); });
    form->addWidget(autoTakeover_);

    auto* delayRow = new QHBoxLayout;
    delayTitle_ = keyLabel(tab, "delayTitle", "prefs.auto_restore_delay", FennowFont::subheadline());
    delaySlider_ = makeSlider(tab, "delaySlider", delayMinimum, delayMaximum);
    delayValue_ = valueLabel(tab, "delayValue", 36);
    connect(delaySlider_, &QSlider::valueChanged, this,
            [this](int value) { invokeIfSet(actions_.setAutoRestoreDelaySeconds, static_cast<double>(value)); });
    delayRow->addWidget(delayTitle_);
    delayRow->addStretch(1);
    delayRow->addWidget(delaySlider_);
    delayRow->addWidget(delayValue_);
    form->addLayout(delayRow);

    restoreOnPhysicalKey_ = makeToggle(tab, "restoreOnPhysicalKeyToggle", "prefs.restore_on_physical_key");
    connect(restoreOnPhysicalKey_, &QCheckBox::toggled, this,
            [this](bool on) { invokeIfSet(actions_.setRestoreInputSourceOnPhysicalKey, on); });
    form->addWidget(restoreOnPhysicalKey_);
    restoreOnPhysicalKeyNote_ =
        keyLabel(tab, "restoreOnPhysicalKeyNote", "prefs.restore_on_physical_key_note", FennowFont::caption());
    restoreOnPhysicalKeyNote_->setWordWrap(true);
    form->addWidget(restoreOnPhysicalKeyNote_);

    restoreClipboard_ = makeToggle(tab, "restoreClipboardToggle", "prefs.restore_clipboard");
    connect(restoreClipboard_, &QCheckBox::toggled, this,
            [this](bool on) { invokeIfSet(actions_.setRestoreClipboardAfterPaste, on); });
    form->addWidget(restoreClipboard_);
    restoreClipboardNote_ = keyLabel(tab, "restoreClipboardNote", "prefs.restore_clipboard_note", FennowFont::caption());
    restoreClipboardNote_->setWordWrap(true);
    form->addWidget(restoreClipboardNote_);

    form->addSpacing(4);
    divider_ = new Divider(tab);
    form->addWidget(divider_);
    form->addSpacing(4);

    aboutHeader_ = keyLabel(tab, "aboutHeader", "prefs.about_legal",
                            FennowFont::withWeight(FennowFont::subheadline(), QFont::DemiBold));
    form->addWidget(aboutHeader_);
    auto* links = new QHBoxLayout;
    links->setSpacing(14);
    // Pairs of text key and path. The path makes both the address and the object name, so
    // "/privacy" gives a button named "link:/privacy".
    const std::pair<const char*, const char*> destinations[] = {{"prefs.website", "/"},
                                                                {"prefs.privacy_policy", "/privacy"},
                                                                {"prefs.terms_of_use", "/terms"},
                                                                {"prefs.support", "/support"}};
    for (const auto& [key, path] : destinations) {
        auto* link = new QPushButton(withoutMnemonics(localized(QString::fromLatin1(key))), tab);
        link->setObjectName(QStringLiteral("link:") + QString::fromLatin1(path));
        link->setFont(FennowFont::caption());
        const QUrl url = websiteURL(QString::fromLatin1(path));
        link->setToolTip(url.toString());
        connect(link, &QPushButton::clicked, this, [this, url] { invokeIfSet(actions_.openURL, url); });
        links->addWidget(link);
        links_ << link;
    }
    links->addStretch(1);
    version_ = plainLabel(tab, "versionLabel", FennowFont::monospaced(FennowFont::caption()));
    version_->setText(appVersionLabel(QString::fromLatin1(FENNOW_VERSION), QString::fromLatin1(FENNOW_BUILD_NUMBER)));
    links->addWidget(version_);
    form->addLayout(links);
    form->addStretch(1);
    return tab;
}

QWidget* PreferencesView::makeTerminalsAndCacheTab() {
    auto* tab = new QWidget;
    tab->setObjectName(QStringLiteral("terminalsCacheTab"));
    auto* form = new QVBoxLayout(tab);
    form->setSpacing(8);
    const QFont header = FennowFont::withWeight(FennowFont::subheadline(), QFont::DemiBold);

    terminalsHeader_ = keyLabel(tab, "terminalsHeader", "prefs.custom_terminals", header);
    form->addWidget(terminalsHeader_);
    terminals_ = new QLineEdit(tab);
    terminals_->setObjectName(QStringLiteral("terminalsField"));
    terminals_->setPlaceholderText(localized(QStringLiteral("prefs.custom_terminals_placeholder")));
    // textEdited fires for typing but not for setText(), so render() can change this field without
    // a signal blocker. The text goes out raw at each edit, unfinished entries included.
    connect(terminals_, &QLineEdit::textEdited, this,
            [this](const QString& text) { invokeIfSet(actions_.setCustomTerminalBundleIDsRaw, text.toStdString()); });
    form->addWidget(terminals_);
    terminalsHelp_ = keyLabel(tab, "terminalsHelp", "prefs.custom_terminals_help", FennowFont::caption());
    terminalsHelp_->setWordWrap(true);
    form->addWidget(terminalsHelp_);
    form->addSpacing(10);

    cacheHeader_ = keyLabel(tab, "cacheHeader", "prefs.cache_policy", header);
    form->addWidget(cacheHeader_);
    auto* daysRow = new QHBoxLayout;
    cacheDaysLabel_ = plainLabel(tab, "cacheDaysLabel", FennowFont::subheadline());
    cacheDays_ = new QSpinBox(tab);
    cacheDays_->setObjectName(QStringLiteral("cacheDaysStepper"));
    cacheDays_->setRange(cacheDaysMinimum, cacheDaysMaximum);
    cacheDays_->setSingleStep(1);
    connect(cacheDays_, &QSpinBox::valueChanged, this,
            [this](int days) { invokeIfSet(actions_.setCacheMaxDays, static_cast<std::int64_t>(days)); });
    daysRow->addWidget(cacheDaysLabel_);
    daysRow->addStretch(1);
    daysRow->addWidget(cacheDays_);
    form->addLayout(daysRow);

    auto* sizeRow = new QHBoxLayout;
    cacheSizeTitle_ = keyLabel(tab, "cacheSizeTitle", "prefs.cache_max_gb", FennowFont::subheadline());
    cacheSizeSlider_ = makeSlider(tab, "cacheSizeSlider", sizeStepsMinimum, sizeStepsMaximum);
    cacheSizeValue_ = valueLabel(tab, "cacheSizeValue", 56);
    // Dividing by 2.0 keeps the half: position 3 gives 1.5 GB, where a division of integers would
    // give 1. render() does the reverse by doubling.
    connect(cacheSizeSlider_, &QSlider::valueChanged, this,
            [this](int halves) { invokeIfSet(actions_.setCacheMaxGB, halves / 2.0); });
    sizeRow->addWidget(cacheSizeTitle_);
    sizeRow->addStretch(1);
    sizeRow->addWidget(cacheSizeSlider_);
    sizeRow->addWidget(cacheSizeValue_);
    form->addLayout(sizeRow);
    form->addStretch(1);
    return tab;
}

QWidget* PreferencesView::makeDevicesTab() {
    auto* tab = new QWidget;
    tab->setObjectName(QStringLiteral("devicesTab"));
    auto* column = new QVBoxLayout(tab);
    column->setSpacing(10);

    devicesEmpty_ = new QWidget(tab);
    devicesEmpty_->setObjectName(QStringLiteral("devicesEmpty"));
    {
        auto* layout = new QVBoxLayout(devicesEmpty_);
        layout->addStretch(1);
        devicesEmptySymbol_ = new SymbolView(40, devicesEmpty_);
        devicesEmptyText_ = plainLabel(devicesEmpty_, "devicesEmptyText",
                                      FennowFont::withWeight(FennowFont::title3(), QFont::DemiBold));
        devicesEmptyText_->setText(localized(QStringLiteral("prefs.no_paired_devices")));
        devicesEmptyText_->setAlignment(Qt::AlignHCenter);
        layout->addWidget(devicesEmptySymbol_, 0, Qt::AlignHCenter);
        layout->addWidget(devicesEmptyText_);
        layout->addStretch(1);
    }
    column->addWidget(devicesEmpty_, 1);

    devicesScroll_ = new QScrollArea(tab);
    devicesScroll_->setObjectName(QStringLiteral("devicesScroll"));
    devicesScroll_->setFrameShape(QFrame::NoFrame);
    devicesScroll_->setWidgetResizable(true);
    devicesScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    devicesList_ = new QWidget;
    devicesList_->setObjectName(QStringLiteral("devicesList"));
    devicesListLayout_ = new QVBoxLayout(devicesList_);
    devicesListLayout_->setContentsMargins(0, 0, 0, 0);
    devicesListLayout_->setSpacing(8);
    // setWidget() takes ownership of the list, which was made without a parent. The list has its
    // layout by now, as QScrollArea expects.
    devicesScroll_->setWidget(devicesList_);
    column->addWidget(devicesScroll_, 1);
    return tab;
}

void PreferencesView::render(const PreferencesState& state) {
    // Compared before state_ is overwritten. A layout with no items means that the list was not
    // built yet, since rebuildDevices() ends by adding a stretch; this makes the first render
    // build it even if the new list equals the old one.
    const bool devicesChanged = state.pairedDevices != state_.pairedDevices || devicesListLayout_->count() == 0;
    state_ = state;
    {
        // setChecked() and setValue() would emit their signals and send the clamped value back: a
        // stored delay of 60 seconds puts the slider at 30, and without the blockers that 30 would
        // go out as the user's choice. The blocks end with this scope, so a new control that
        // render() sets and that reports its changes belongs inside it, with a blocker of its own.
        const QSignalBlocker b1(autoTakeover_), b2(delaySlider_), b3(restoreOnPhysicalKey_), b4(restoreClipboard_),
            b5(cacheDays_), b6(cacheSizeSlider_);
        autoTakeover_->setChecked(state.autoTakeoverEnabled);
        delaySlider_->setValue(clampedInt(state.autoRestoreDelaySeconds, delayMinimum, delayMaximum));
        restoreOnPhysicalKey_->setChecked(state.restoreInputSourceOnPhysicalKey);
        restoreClipboard_->setChecked(state.restoreClipboardAfterPaste);
        // Clamped as a 64-bit number first, so the cast to int cannot cut off high bits.
        cacheDays_->setValue(static_cast<int>(std::clamp<std::int64_t>(state.cacheMaxDays, cacheDaysMinimum,
                                                                       cacheDaysMaximum)));
        // Gigabytes become half steps: 1.5 gives position 3, and 0.7 gives 1.4, which rounds to
        // position 1, the place for 0.5 GB.
        cacheSizeSlider_->setValue(clampedInt(state.cacheMaxGB * 2, sizeStepsMinimum, sizeStepsMaximum));
    }
    // Off while auto-takeover is off; it keeps its value.
    restoreOnPhysicalKey_->setEnabled(state.autoTakeoverEnabled);
    delayValue_->setText(localizedFormat(QStringLiteral("%lld s"), wholeSeconds(state.autoRestoreDelaySeconds)));
    const QString raw = QString::fromStdString(state.customTerminalBundleIDsRaw);
    if (terminals_->text() != raw) {
        terminals_->setText(raw);  // only when it differs, so the cursor stays where the user types
    }
    cacheDaysLabel_->setText(localizedFormat(QStringLiteral("prefs.cache_days_fmt"), state.cacheMaxDays));
    cacheSizeValue_->setText(QString::asprintf("%.1f GB", state.cacheMaxGB));

    // Visibility follows the unreadable file's name alone. The text depends on the second name: if
    // one is set, the notice gives that name, otherwise it gives the unreadable file.
    resetNotice_->setVisible(!state.unreadableSettingsFile.empty());
    if (state.unreadableSettingsKeptAs.empty()) {
        resetNoticeText_->setText(localizedFormat(QStringLiteral("prefs.settings_unreadable_fmt"),
                                                  QString::fromStdString(state.unreadableSettingsFile)));
    } else {
        resetNoticeText_->setText(localizedFormat(QStringLiteral("prefs.settings_kept_aside_fmt"),
                                                  QString::fromStdString(state.unreadableSettingsKeptAs)));
    }
    devicesEmpty_->setVisible(state.pairedDevices.empty());
    devicesScroll_->setVisible(!state.pairedDevices.empty());
    // A rebuild replaces the rows and their buttons, so it is left out when the list is the same.
    // Rows built here get the colours of the last applied appearance; if that has changed,
    // applyTheme() builds them again.
    if (devicesChanged) {
        rebuildDevices();
    }
    applyTheme();
}

void PreferencesView::rebuildDevices() {
    clearLayout(devicesListLayout_);
    const Appearance appearance = appliedAppearance();
    for (const PairedDeviceRecord& record : state_.pairedDevices) {
        auto* row = new QWidget(devicesList_);
        row->setObjectName(QStringLiteral("deviceRow"));
        row->setProperty("deviceID", QString::fromStdString(record.deviceID));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(4, 4, 4, 4);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new ElidedText(row);
        name->setObjectName(QStringLiteral("deviceName"));
        name->setFont(FennowFont::headline());
        name->setText(QString::fromStdString(record.displayName));
        name->setColor(MacFennowTheme::ink(appearance));
        auto* fingerprint = plainLabel(row, "deviceFingerprint", FennowFont::monospaced(FennowFont::caption()));
        fingerprint->setText(shortFingerprint(record));
        setTextColor(fingerprint, MacFennowTheme::mutedInk(appearance));
        texts->addWidget(name);
        texts->addWidget(fingerprint);
        layout->addLayout(texts, 1);
        auto* forget = new QPushButton(withoutMnemonics(localized(QStringLiteral("prefs.forget_device"))), row);
        forget->setObjectName(QStringLiteral("forgetButton"));
        styleBorderedButton(forget, appearance);
        // Appended after styleBorderedButton(), since of two equally specific style sheet rules
        // the later one wins; this turns the text red and keeps the rest of the button's style
        // sheet.
        forget->setStyleSheet(forget->styleSheet() +
                              QStringLiteral("QPushButton { color: %1; }").arg(FennowAccent::red().name()));
        // The click handler gets its own copy of the record, because a later render() replaces the
        // list that the loop's reference points into.
        const PairedDeviceRecord copy = record;
        connect(forget, &QPushButton::clicked, this, [this, copy] { invokeIfSet(actions_.forgetPairedDevice, copy); });
        layout->addWidget(forget, 0, Qt::AlignVCenter);
        devicesListLayout_->addWidget(row);
        // A child added to a parent that is already visible starts hidden, so a row built after
        // the window opened has to be shown explicitly.
        row->show();
    }
    // Takes up the spare height so the rows stay at the top. It also leaves the layout non-empty
    // for the test in render(), even with no devices.
    devicesListLayout_->addStretch(1);
}

void PreferencesView::applyTheme() {
    // Read before beginTheme(), so that the end of the method can tell whether the appearance has
    // changed.
    const Appearance previous = appliedAppearance();
    const Appearance appearance = beginTheme();
    const QColor ink = MacFennowTheme::ink(appearance);
    const QColor muted = MacFennowTheme::mutedInk(appearance);
    const QColor orange = MacFennowTheme::signalOrange(appearance);
    // Set on the tab widget and passed on by Qt to the pages and controls inside it, apart from
    // colours they have set themselves.
    QPalette palette = tabs_->palette();
    palette.setColor(QPalette::Highlight, orange);
    palette.setColor(QPalette::WindowText, ink);
    palette.setColor(QPalette::Window, MacFennowTheme::canvas(appearance));
    palette.setColor(QPalette::Base, MacFennowTheme::card(appearance));
    palette.setColor(QPalette::Button, MacFennowTheme::card(appearance));
    palette.setColor(QPalette::Text, ink);
    palette.setColor(QPalette::ButtonText, ink);
    palette.setColor(QPalette::PlaceholderText, muted);
    tabs_->setPalette(palette);
    // The sliders' handles are drawn in the button colour: light in both appearances, so a handle reads on the
    // dark canvas too.
    for (auto* slider : {delaySlider_, cacheSizeSlider_}) {
        QPalette handle = palette;
        handle.setColor(QPalette::Button, MacFennowTheme::card(Appearance::light));
        slider->setPalette(handle);
    }
    QColor noticeFill = FennowAccent::systemOrange();
    noticeFill.setAlphaF(0.12f);
    resetNotice_->setFill(noticeFill);
    resetNoticeSymbol_->setSymbol(QStringLiteral("exclamationmark.triangle.fill"), FennowAccent::systemOrange());
    setTextColor(resetNoticeText_, ink);
    // The icons are drawn in a given colour, so they are made again when the theme is applied. The
    // indexes follow the order of addTab() in the constructor.
    tabs_->setTabIcon(0, symbolIcon(QStringLiteral("slider.horizontal.3"), ink, 14));
    tabs_->setTabIcon(1, symbolIcon(QStringLiteral("terminal"), ink, 14));
    tabs_->setTabIcon(2, symbolIcon(QStringLiteral("iphone"), ink, 14));
    for (auto* label : {delayTitle_, delayValue_, aboutHeader_, terminalsHeader_, cacheHeader_, cacheDaysLabel_,
                        cacheSizeTitle_, cacheSizeValue_, devicesEmptyText_}) {
        setTextColor(label, ink);
    }
    for (auto* label : {restoreOnPhysicalKeyNote_, restoreClipboardNote_, version_, terminalsHelp_}) {
        setTextColor(label, muted);
    }
    // An unchecked box is outlined in the secondary text colour: at least 3:1 on the canvas in both appearances.
    checkBoxStyle_->setOutline(muted);
    for (auto* box : {autoTakeover_, restoreOnPhysicalKey_, restoreClipboard_}) {
        setTextColor(box, ink);
        // The outline colour belongs to the shared style and not to the box, so the box is told to
        // repaint.
        box->update();
    }
    for (auto* link : links_) {
        stylePlainButton(link, orange);
    }
    divider_->setColor(MacFennowTheme::hairline(appearance));
    devicesEmptySymbol_->setSymbol(QStringLiteral("iphone.slash"), muted);
    // The rows got their colours when they were built, so a new appearance needs new rows. With
    // the same appearance they are kept, so an ordinary render() does not build them twice.
    if (previous != appearance) {
        rebuildDevices();
    }
}

}  // namespace fennow

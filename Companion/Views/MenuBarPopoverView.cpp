/*
 * Builds the popover's widgets once and afterwards updates them from state. The constructor lays
 * out the sections and wires the buttons to the callbacks in actions_. From then on render stores
 * each PopoverState, sets texts and visibility, and ends with applyTheme, which colours the
 * widgets according to the stored state. The transfer rows are the exception: rebuildRows discards
 * them and makes new ones when the listed records or the appearance change. Clicks go out through
 * the callbacks, and state_ changes only when render is called.
 */
#include "Views/MenuBarPopoverView.h"

#include <cmath>
#include <limits>

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QTimer>

#include "Views/FennowStrings.h"

namespace fennow {

// Gives the status dot and the tint of the transport badge their common colour. Without a
// connection the result is the muted ink, and a transport value that matches no case leaves the
// switch and ends up there too.
QColor statusColor(const std::optional<ConnectedPeer>& connection, Appearance appearance) {
    if (!connection) {
        return MacFennowTheme::mutedInk(appearance);
    }
    switch (connection->transport) {
        case TransportMode::lan:
            return FennowAccent::green();
        case TransportMode::awdl:
            return FennowAccent::blue();
        case TransportMode::ble:
            return FennowAccent::purple();
    }
    return MacFennowTheme::mutedInk(appearance);
}

// These texts are shown as they stand, without a lookup through localized. A value that matches no
// case gives an empty string.
QString transportBadgeText(TransportMode transport) {
    switch (transport) {
        case TransportMode::lan:
            return QStringLiteral("Wi-Fi");
        case TransportMode::awdl:
            return QStringLiteral("AWDL P2P");
        case TransportMode::ble:
            return QStringLiteral("BLE L2CAP");
    }
    return {};
}

// Counts a gigabyte as 2^30 bytes and cuts off any fraction of a byte: 0.5 gives 536870912.
std::uint64_t cacheCapBytes(double cacheMaxGB) {
    // Written as a negation so that NaN, which fails every ordered comparison, gives 0 just as
    // zero and negative sizes do.
    if (!(cacheMaxGB > 0)) {
        return 0;
    }
    const double bytes = cacheMaxGB * 1073741824.0;
    // 2^64 as a double; anything at or above it saturates.
    if (bytes >= 18446744073709551616.0) {
        // The cast below is undefined for a double that does not fit the type, so this case has to
        // leave first. It is reached from 2^34 gigabytes upwards, and by infinity.
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(bytes);
}

std::uint64_t totalByteSize(const std::vector<CachedMediaRecord>& records) {
    std::uint64_t total = 0;
    for (const auto& record : records) {
        // Adding no more than the remaining room stops the sum at the largest value instead of
        // letting it wrap round to a small one. Once the sum is there, room is 0 and further
        // records add nothing.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total;
        total += std::min(record.byteSize, room);
    }
    return total;
}

// The cap is raised to at least 1 so that the division stays defined: with a cap of 0, no bytes
// give 0 and any bytes at all give 1. One gigabyte under a cap of four gives 0.25, and a total
// beyond the cap is held at 1.
double storageFillFraction(std::uint64_t totalBytes, std::uint64_t capBytes) {
    return std::min(1.0, static_cast<double>(totalBytes) / static_cast<double>(std::max<std::uint64_t>(capBytes, 1)));
}

namespace {

/// How long the copy button shows its tick.
constexpr int copiedTickMs = 1500;

// Installs the new layout on the parent, so it can be used once for each widget: Qt refuses a
// second layout. The margins are set even when they are 0, because the style's default margins
// would apply otherwise. Callers that need uneven margins set them again on the result.
QHBoxLayout* row(QWidget* parent, int spacing, int margin = 0) {
    auto* layout = new QHBoxLayout(parent);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    return layout;
}

QString kindSymbol(MediaKind kind) {
    switch (kind) {
        case MediaKind::image:
            return QStringLiteral("photo");
        case MediaKind::audio:
            return QStringLiteral("waveform");
        case MediaKind::file:
            // Shares the result after the switch with values that match no case.
            break;
    }
    return QStringLiteral("doc");
}

/// A phone's name for a file as the list shows it: without C1 controls and invisible format characters, whose
/// bidirectional overrides would make "\u202Egnp.exe" read as "exe.png" (the stored file loses them too). The
/// two joiners stay: emoji sequences and several scripts need them.
QString shownFileName(const std::string& name) {
    // The filter needs whole code points. A format character above U+FFFF is a surrogate pair in
    // UTF-16, and a test of each half would see a surrogate instead of a format character.
    QList<uint> points = QString::fromStdString(name).toUcs4();
    points.removeIf([](uint c) {
        // C1 controls belong to the category Other_Control, so the category test at the end would
        // let them through.
        if (c >= 0x80 && c <= 0x9F) return true;
        // Has to come before the category test, since both joiners are Other_Format themselves.
        if (c == 0x200C || c == 0x200D) return false;
        return QChar::category(static_cast<char32_t>(c)) == QChar::Other_Format;
    });
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size());
}

}  // namespace

// Creates the sections from top to bottom; what they show comes from render and their colours from
// applyTheme. Widgets belong to the parent they are given, and layouts created without one are
// adopted by addLayout. The click handlers reach actions_ through this when they run, and naming
// the view as context ends the connections with it.
MenuBarPopoverView::MenuBarPopoverView(PopoverActions actions, QWidget* parent)
    : ThemedView(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("popoverView"));
    // With margins of 14 on both sides, 312 remain for the sections. Since the width is fixed,
    // long texts have to wrap or be elided, and only the height follows the content.
    setFixedWidth(340);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(14, 14, 14, 14);
    root->setSpacing(12);

    // Status card.
    statusCard_ = new CardFrame(8, this);
    statusCard_->setObjectName(QStringLiteral("statusCard"));
    {
        auto* layout = row(statusCard_, 10, 10);
        statusDot_ = new StatusDot(10, statusCard_);
        statusDot_->setObjectName(QStringLiteral("statusDot"));
        layout->addWidget(statusDot_, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        statusTitle_ = new ElidedText(statusCard_);
        statusTitle_->setObjectName(QStringLiteral("statusTitle"));
        statusTitle_->setFont(FennowFont::headline());
        texts->addWidget(statusTitle_);
        // A widget instead of a bare layout, so that render can hide the badge, rttText_ and
        // frontmostApp_ with one call and show pairedCount_ in their place.
        connectedRow_ = new QWidget(statusCard_);
        {
            auto* line = row(connectedRow_, 6);
            transportBadgeBackground_ = new FilledBackground(-1, connectedRow_);
            auto* badgeLayout = row(transportBadgeBackground_, 0);
            badgeLayout->setContentsMargins(6, 2, 6, 2);
            transportBadge_ = plainLabel(transportBadgeBackground_, "transportBadge",
                                        FennowFont::monospaced(FennowFont::withWeight(FennowFont::caption2(),
                                                                                      QFont::DemiBold)));
            badgeLayout->addWidget(transportBadge_);
            line->addWidget(transportBadgeBackground_);
            rttText_ = plainLabel(connectedRow_, "rttText", FennowFont::monospaced(FennowFont::caption2()));
            line->addWidget(rttText_);
            frontmostApp_ = new ElidedText(connectedRow_);
            frontmostApp_->setObjectName(QStringLiteral("frontmostApp"));
            frontmostApp_->setFont(FennowFont::caption2());
            // The stretch hands all spare width to the application name, while the badge and
            // rttText_ keep the width of their text.
            line->addWidget(frontmostApp_, 1);
        }
        texts->addWidget(connectedRow_);
        pairedCount_ = plainLabel(statusCard_, "pairedCount", FennowFont::caption());
        texts->addWidget(pairedCount_);
        layout->addLayout(texts, 1);
        setupIncomplete_ = new SymbolButton(18, statusCard_);
        setupIncomplete_->setObjectName(QStringLiteral("setupIncompleteButton"));
        setupIncomplete_->setToolTip(localized(QStringLiteral("menubar.setup_incomplete_hint")));
        // Leads to the same callback as the setup wizard button below; this one is offered only
        // while setup is incomplete.
        connect(setupIncomplete_, &QToolButton::clicked, this, [this] { invokeIfSet(actions_.showOnboarding); });
        layout->addWidget(setupIncomplete_, 0, Qt::AlignVCenter);
    }
    root->addWidget(statusCard_);

    // Secure Input.
    secureInputRow_ = new FilledBackground(8, this);
    secureInputRow_->setObjectName(QStringLiteral("secureInputRow"));
    {
        auto* layout = row(secureInputRow_, 8, 8);
        secureInputSymbol_ = new SymbolView(14, secureInputRow_);
        secureInputText_ = plainLabel(secureInputRow_, "secureInputText",
                                     FennowFont::withWeight(FennowFont::caption(), QFont::Medium));
        secureInputText_->setText(localized(QStringLiteral("menubar.secure_input_active")));
        secureInputText_->setWordWrap(true);
        layout->addWidget(secureInputSymbol_);
        layout->addWidget(secureInputText_, 1);
    }
    root->addWidget(secureInputRow_);

    // Banner.
    banner_ = new FilledBackground(8, this);
    banner_->setObjectName(QStringLiteral("banner"));
    {
        auto* layout = row(banner_, 8, 8);
        bannerSymbol_ = new SymbolView(14, banner_);
        bannerText_ = new ElidedText(banner_, 2);
        bannerText_->setObjectName(QStringLiteral("bannerText"));
        bannerText_->setFont(FennowFont::caption());
        bannerDismiss_ = new SymbolButton(10, banner_);
        bannerDismiss_->setObjectName(QStringLiteral("bannerDismissButton"));
        // Does not hide the banner itself. It disappears when render receives a state without a
        // message.
        connect(bannerDismiss_, &QToolButton::clicked, this, [this] { invokeIfSet(actions_.dismissBanner); });
        bannerPath_ = new ElidedText(banner_);
        bannerPath_->setObjectName(QStringLiteral("bannerPath"));
        bannerPath_->setFont(FennowFont::monospaced(FennowFont::caption2()));
        // Cutting in the middle keeps both the start of the path and the file name at its end
        // readable.
        bannerPath_->setElideMode(Qt::ElideMiddle);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(bannerText_);
        texts->addWidget(bannerPath_);
        layout->addWidget(bannerSymbol_, 0, Qt::AlignTop);
        layout->addLayout(texts, 1);
        layout->addWidget(bannerDismiss_, 0, Qt::AlignTop);
    }
    root->addWidget(banner_);

    topDivider_ = new Divider(this);
    root->addWidget(topDivider_);

    // Auto-takeover.
    autoTakeoverCard_ = new CardFrame(8, this);
    {
        auto* layout = row(autoTakeoverCard_, 8, 10);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        autoTakeoverTitle_ = plainLabel(autoTakeoverCard_, "autoTakeoverTitle",
                                       FennowFont::withWeight(FennowFont::subheadline(), QFont::Medium));
        autoTakeoverTitle_->setText(localized(QStringLiteral("menubar.auto_takeover")));
        autoTakeoverDescription_ = plainLabel(autoTakeoverCard_, "autoTakeoverDescription", FennowFont::caption2());
        autoTakeoverDescription_->setText(localized(QStringLiteral("menubar.auto_takeover_desc")));
        autoTakeoverDescription_->setWordWrap(true);
        texts->addWidget(autoTakeoverTitle_);
        texts->addWidget(autoTakeoverDescription_);
        layout->addLayout(texts, 1);
        autoTakeoverSwitch_ = new ToggleSwitch(autoTakeoverCard_);
        autoTakeoverSwitch_->setObjectName(QStringLiteral("autoTakeoverSwitch"));
        // toggled fires for setChecked as well as for clicks, so code that sets the switch has to
        // block its signals, as render does.
        connect(autoTakeoverSwitch_, &QAbstractButton::toggled, this,
                [this](bool on) { invokeIfSet(actions_.setAutoTakeoverEnabled, on); });
        layout->addWidget(autoTakeoverSwitch_, 0, Qt::AlignVCenter);
    }
    root->addWidget(autoTakeoverCard_);

    // Pairing and setup.
    {
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        showQRButton_ = new QPushButton(withoutMnemonics(localized(QStringLiteral("menubar.show_qr"))), this);
        showQRButton_->setObjectName(QStringLiteral("showQRButton"));
        setupWizardButton_ = new QPushButton(withoutMnemonics(localized(QStringLiteral("menubar.setup_wizard"))), this);
        setupWizardButton_->setObjectName(QStringLiteral("setupWizardButton"));
        for (auto* button : {showQRButton_, setupWizardButton_}) {
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            // Equal stretch and the expanding policy split the row in half: 312 less the spacing
            // of 8 leaves 152 for each button, as long as both texts fit.
            buttons->addWidget(button, 1);
        }
        connect(showQRButton_, &QPushButton::clicked, this, [this] { invokeIfSet(actions_.showPairing); });
        connect(setupWizardButton_, &QPushButton::clicked, this, [this] { invokeIfSet(actions_.showOnboarding); });
        root->addLayout(buttons);
    }

    recentDivider_ = new Divider(this);
    root->addWidget(recentDivider_);

    // Recent transfers.
    {
        auto* section = new QVBoxLayout;
        section->setSpacing(6);
        auto* header = new QHBoxLayout;
        header->setSpacing(6);
        recentTitle_ = plainLabel(this, "recentTitle", FennowFont::withWeight(FennowFont::caption(), QFont::DemiBold));
        recentTitle_->setText(localized(QStringLiteral("menubar.recent_transfers")));
        totalSize_ = plainLabel(this, "totalSize", FennowFont::monospaced(FennowFont::caption2()));
        clearUnpinned_ = new QPushButton(withoutMnemonics(localized(QStringLiteral("menubar.clear_unpinned"))), this);
        clearUnpinned_->setObjectName(QStringLiteral("clearUnpinnedButton"));
        clearUnpinned_->setFont(FennowFont::withWeight(FennowFont::caption2(), QFont::DemiBold));
        connect(clearUnpinned_, &QPushButton::clicked, this, [this] { invokeIfSet(actions_.clearUnpinnedCache); });
        header->addWidget(recentTitle_);
        header->addStretch(1);
        header->addWidget(totalSize_);
        header->addWidget(clearUnpinned_);
        section->addLayout(header);
        storageBar_ = new CapsuleBar(3, 4, this);
        storageBar_->setObjectName(QStringLiteral("storageBar"));
        section->addWidget(storageBar_);
        recentScroll_ = new QScrollArea(this);
        recentScroll_->setObjectName(QStringLiteral("recentScroll"));
        recentScroll_->setFrameShape(QFrame::NoFrame);
        // The list follows the width of the visible area. As the horizontal bar is switched off
        // below, a wider list could not be scrolled to its right end, where the row buttons are.
        recentScroll_->setWidgetResizable(true);
        recentScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        recentScroll_->setMaximumHeight(150);
        // The list is transparent so that the background behind it shows through. The handle is a
        // translucent grey that shows on light and dark alike, which is why applyTheme leaves this
        // sheet alone.
        recentScroll_->setStyleSheet(QStringLiteral(
            "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
            "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; }"
            "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 110); border-radius: 3px; min-height: 20px; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
        // Has no parent yet because setWidget hands it to the scroll area. Its layout is installed
        // before that call, as QScrollArea expects.
        recentList_ = new QWidget;
        recentList_->setObjectName(QStringLiteral("recentList"));
        recentListLayout_ = new QVBoxLayout(recentList_);
        recentListLayout_->setContentsMargins(0, 0, 0, 0);
        recentListLayout_->setSpacing(6);
        recentScroll_->setWidget(recentList_);
        section->addWidget(recentScroll_);
        // Stands in for the list when there are no transfers; render shows one or the other.
        emptyText_ = plainLabel(this, "emptyText", FennowFont::caption());
        emptyText_->setText(localized(QStringLiteral("menubar.no_recent_transfers")));
        emptyText_->setContentsMargins(0, 4, 0, 4);
        section->addWidget(emptyText_);
        root->addLayout(section);
    }

    footerDivider_ = new Divider(this);
    root->addWidget(footerDivider_);

    {
        auto* footer = new QHBoxLayout;
        preferencesButton_ = new QPushButton(withoutMnemonics(localized(QStringLiteral("menubar.preferences"))), this);
        preferencesButton_->setObjectName(QStringLiteral("preferencesButton"));
        quitButton_ = new QPushButton(withoutMnemonics(localized(QStringLiteral("menubar.quit"))), this);
        quitButton_->setObjectName(QStringLiteral("quitButton"));
        for (auto* button : {preferencesButton_, quitButton_}) {
            button->setFont(FennowFont::subheadline());
        }
        connect(preferencesButton_, &QPushButton::clicked, this, [this] { invokeIfSet(actions_.showPreferences); });
        connect(quitButton_, &QPushButton::clicked, this, [this] { invokeIfSet(actions_.quit); });
        footer->addWidget(preferencesButton_);
        footer->addStretch(1);
        footer->addWidget(quitButton_);
        root->addLayout(footer);
    }
    windowHint_ = plainLabel(this, "windowHint", FennowFont::caption2());
    windowHint_->setText(localized(QStringLiteral("menubar.window_hint")));
    windowHint_->setWordWrap(true);
    root->addWidget(windowHint_);

    // Has to come last, since render and applyTheme use the widgets created above without checking
    // for null. It gives the view consistent texts, visibility and colours before the owner
    // supplies a first state.
    render(PopoverState{});
}

// Takes a complete snapshot, not a change, so it can be called at any time and in any order of
// states. The steps inside do have an order: compare with the old state, store the new one, update
// the fixed widgets, rebuild the rows if needed, then apply the colours.
void MenuBarPopoverView::render(const PopoverState& state) {
    // Compares just the records that get a row, so a change further down the list does not cause a
    // rebuild and an unchanged list keeps its widgets. It has to run before state_ is overwritten;
    // afterwards both sides would be the same.
    const bool rowsChanged = [&] {
        const std::size_t n = std::min(state.recentMedia.size(), listedTransfers);
        if (n != std::min(state_.recentMedia.size(), listedTransfers)) {
            return true;
        }
        // Safe to read n records from both vectors, because the test above has shown that each
        // holds at least n.
        return !std::equal(state.recentMedia.begin(), state.recentMedia.begin() + static_cast<std::ptrdiff_t>(n),
                           state_.recentMedia.begin());
    }();
    // rebuildRows and applyTheme read state_ and not the parameter, so it is stored before either
    // runs.
    state_ = state;

    if (state.connection) {
        statusTitle_->setText(QString::fromStdString(state.connection->deviceName));
        transportBadge_->setText(transportBadgeText(state.connection->transport));
        // Without a value the label is only hidden. It keeps its old text, which is replaced
        // before it is shown again.
        rttText_->setVisible(state.connection->rttMs.has_value());
        if (state.connection->rttMs) {
            rttText_->setText(localizedFormat(QStringLiteral("%lld ms"), *state.connection->rttMs));
        }
        frontmostApp_->setText(QString::fromStdString(state.frontmostAppName));
    } else {
        statusTitle_->setText(localized(QStringLiteral("menubar.status_waiting")));
        // The count is refreshed only in this branch because the label is hidden while a peer is
        // connected.
        pairedCount_->setText(localizedFormat(QStringLiteral("menubar.paired_count"),
                                              static_cast<std::int64_t>(state.pairedDeviceCount)));
    }
    connectedRow_->setVisible(state.connection.has_value());
    pairedCount_->setVisible(!state.connection.has_value());
    // Appears as soon as either of the two conditions is missing, and goes only when both are met.
    setupIncomplete_->setVisible(!(state.inputMethodInstalled && state.accessibilityTrusted));

    windowHint_->setVisible(state.isWindow);
    secureInputRow_->setVisible(state.secureInputEnabled);
    banner_->setVisible(state.statusBannerMessage.has_value());
    if (state.statusBannerMessage) {
        bannerText_->setText(QString::fromStdString(*state.statusBannerMessage));
    }
    // A path is shown only together with a message. The text is set in either case, to an empty
    // string when there is no path, so that no earlier path lingers in the label or its tooltip.
    bannerPath_->setVisible(state.statusBannerMessage && state.statusBannerPath);
    bannerPath_->setText(QString::fromStdString(state.statusBannerPath.value_or(std::string())));
    bannerPath_->setToolTip(bannerPath_->text());

    {
        // setChecked emits toggled when the value changes. Unblocked, displaying a new state would
        // call setAutoTakeoverEnabled as if the user had moved the switch. The braces end the
        // blocking right after the one call.
        const QSignalBlocker blocker(autoTakeoverSwitch_);
        autoTakeoverSwitch_->setChecked(state.autoTakeoverEnabled);
    }

    const bool hasMedia = !state.recentMedia.empty();
    totalSize_->setVisible(hasMedia);
    clearUnpinned_->setVisible(hasMedia);
    storageBar_->setVisible(hasMedia);
    recentScroll_->setVisible(hasMedia);
    emptyText_->setVisible(!hasMedia);
    if (hasMedia) {
        // Sums every record in the state, although at most listedTransfers of them get a row. The
        // total and the bar can therefore change while the rows stay as they are.
        const std::uint64_t total = totalByteSize(state.recentMedia);
        totalSize_->setText(formatByteCount(total));
        storageBar_->setFraction(storageFillFraction(total, cacheCapBytes(state.cacheMaxGB)));
    }
    if (rowsChanged) {
        // Builds with the appearance applied so far. Should applyTheme find a different one just
        // below, it builds the rows a second time.
        rebuildRows();
    }
    // Needed on each render even if the palette is the same, because the dot and the badge take
    // their colour from the connection.
    applyTheme();
}

// Replaces all rows with new ones made from state_, in the order of the records. Colours are fixed
// at creation, so the method must run again when the appearance changes. At the end the scroll
// area is given a fixed height: a list that needs 80 gets 80, and one that needs 200 gets 150 and
// scrolls.
void MenuBarPopoverView::rebuildRows() {
    clearLayout(recentListLayout_);
    const Appearance appearance = appliedAppearance();
    const QColor orange = MacFennowTheme::signalOrange(appearance);
    const QColor muted = MacFennowTheme::mutedInk(appearance);
    const std::size_t n = std::min(state_.recentMedia.size(), listedTransfers);
    for (std::size_t i = 0; i < n; ++i) {
        const CachedMediaRecord& record = state_.recentMedia[i];
        auto* card = new CardFrame(6, recentList_);
        card->setObjectName(QStringLiteral("mediaRow"));
        // All rows share one object name, so the record's id is kept on the card to tell them
        // apart.
        card->setProperty("mediaID", QString::fromStdString(record.id));
        card->setColors(MacFennowTheme::card(appearance), MacFennowTheme::hairline(appearance));
        auto* layout = row(card, 8);
        layout->setContentsMargins(8, 5, 8, 5);
        auto* kind = new SymbolView(16, card);
        kind->setObjectName(QStringLiteral("kindSymbol"));
        kind->setFixedWidth(18);
        kind->setSymbol(kindSymbol(record.kind), orange);
        layout->addWidget(kind);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* name = new ElidedText(card);
        name->setObjectName(QStringLiteral("fileName"));
        name->setFont(FennowFont::withWeight(FennowFont::caption(), QFont::Medium));
        name->setText(shownFileName(record.filename));
        name->setColor(MacFennowTheme::ink(appearance));
        auto* size = plainLabel(card, "fileSize", FennowFont::monospaced(FennowFont::caption2()));
        size->setText(formatByteCount(record.byteSize));
        setTextColor(size, muted);
        texts->addWidget(name);
        texts->addWidget(size);
        layout->addLayout(texts, 1);
        auto* pin = new SymbolButton(13, card);
        pin->setObjectName(QStringLiteral("pinButton"));
        pin->setSymbol(record.isPinned ? QStringLiteral("pin.fill") : QStringLiteral("pin"),
                       record.isPinned ? orange : muted);
        auto* copy = new SymbolButton(13, card);
        copy->setObjectName(QStringLiteral("copyButton"));
        copy->setSymbol(QStringLiteral("doc.on.doc"), muted);
        auto* reveal = new SymbolButton(13, card);
        reveal->setObjectName(QStringLiteral("revealButton"));
        reveal->setSymbol(QStringLiteral("folder"), muted);
        reveal->setToolTip(localized(QStringLiteral("menubar.reveal")));
        // Copies for the click handlers. record refers to an element of state_.recentMedia, which
        // the next render may replace long before a click arrives.
        const std::string id = record.id;
        const std::string path = record.path;
        connect(pin, &QToolButton::clicked, this, [this, id] { invokeIfSet(actions_.togglePin, id); });
        copy->setToolTip(localized(QStringLiteral("menubar.copy_path")));
        // The handler keeps the muted colour of this build for restoring the symbol. That stays
        // correct because a change of appearance replaces the button together with its handler.
        connect(copy, &QToolButton::clicked, this, [this, path, copy, muted] {
            invokeIfSet(actions_.copyPath, path);
            // The answer: a tick for a moment, and the tooltip says what happened.
            copy->setSymbol(QStringLiteral("checkmark.circle.fill"), FennowAccent::green());
            copy->setToolTip(localized(QStringLiteral("menubar.path_copied")));
            // The button is the timer's context object: if a rebuild deletes it within the 1500
            // milliseconds, Qt drops the callback and the captured pointer is never used.
            QTimer::singleShot(copiedTickMs, copy, [copy, muted] {
                copy->setSymbol(QStringLiteral("doc.on.doc"), muted);
                copy->setToolTip(localized(QStringLiteral("menubar.copy_path")));
            });
        });
        connect(reveal, &QToolButton::clicked, this, [this, path] { invokeIfSet(actions_.reveal, path); });
        layout->addWidget(pin);
        layout->addWidget(copy);
        layout->addWidget(reveal);
        recentListLayout_->addWidget(card);
        card->show();  // a child added to a visible list would otherwise only be shown later
    }
    // Takes up any spare height, so that the rows stay together at the top instead of being spread
    // out. It is added after the rows on each rebuild.
    recentListLayout_->addStretch(1);
    // Up to six rows; the area scrolls past 150 points.
    recentScroll_->setFixedHeight(std::min(150, recentList_->sizeHint().height()));
}

// Colours the fixed widgets for the current appearance and may be called repeatedly. It reads
// state_ for the connection, so render stores the state first. Rows are not recoloured here but
// rebuilt at the end when necessary.
void MenuBarPopoverView::applyTheme() {
    // Read before beginTheme, so that the appearance the existing rows were built with can be
    // compared with the new one.
    const Appearance previous = appliedAppearance();
    const Appearance appearance = beginTheme();
    const QColor ink = MacFennowTheme::ink(appearance);
    const QColor muted = MacFennowTheme::mutedInk(appearance);
    const QColor card = MacFennowTheme::card(appearance);
    const QColor hairline = MacFennowTheme::hairline(appearance);
    const QColor orange = MacFennowTheme::signalOrange(appearance);
    const QColor status = statusColor(state_.connection, appearance);

    statusCard_->setColors(card, hairline);
    statusDot_->setColor(status);
    statusTitle_->setColor(ink);
    // The badge uses the dot's colour at 15 percent opacity, which leaves enough contrast for its
    // text in plain ink.
    QColor badgeFill = status;
    badgeFill.setAlphaF(0.15f);
    transportBadgeBackground_->setFill(badgeFill);
    setTextColor(transportBadge_, ink);
    setTextColor(rttText_, muted);
    frontmostApp_->setColor(muted);
    setTextColor(pairedCount_, muted);
    setupIncomplete_->setSymbol(QStringLiteral("exclamationmark.circle.fill"), orange);

    // This row looks the same in both appearances: white on a fixed red, with nothing taken from
    // the theme colours.
    secureInputRow_->setFill(FennowAccent::systemRed(), true);
    secureInputSymbol_->setSymbol(QStringLiteral("lock.shield.fill"), Qt::white);
    setTextColor(secureInputText_, Qt::white);

    QColor bannerFill = FennowAccent::systemOrange();
    bannerFill.setAlphaF(0.12f);
    banner_->setFill(bannerFill);
    bannerSymbol_->setSymbol(QStringLiteral("exclamationmark.triangle.fill"), FennowAccent::systemOrange());
    bannerText_->setColor(ink);
    bannerPath_->setColor(ink);
    bannerDismiss_->setSymbol(QStringLiteral("xmark"), muted);

    topDivider_->setColor(hairline);
    autoTakeoverCard_->setColors(card, hairline);
    setTextColor(autoTakeoverTitle_, ink);
    setTextColor(autoTakeoverDescription_, muted);
    autoTakeoverSwitch_->setColors(orange, hairline);
    styleProminentButton(showQRButton_, orange);
    // The colour is part of the icon, so both button icons are made anew on each pass: white on
    // the orange button, ink on the bordered one.
    showQRButton_->setIcon(symbolIcon(QStringLiteral("qrcode"), Qt::white, 14));
    styleBorderedButton(setupWizardButton_, appearance);
    setupWizardButton_->setIcon(symbolIcon(QStringLiteral("checklist"), ink, 14));

    recentDivider_->setColor(hairline);
    setTextColor(recentTitle_, muted);
    setTextColor(totalSize_, muted);
    stylePlainButton(clearUnpinned_, orange);
    storageBar_->setColors(hairline, orange);
    QColor emptyColor = muted;
    emptyColor.setAlphaF(0.8f);
    setTextColor(emptyText_, emptyColor);

    footerDivider_->setColor(hairline);
    stylePlainButton(preferencesButton_, ink);
    stylePlainButton(quitButton_, muted);
    setTextColor(windowHint_, muted);

    // The row widgets are not held in members, so a new appearance means new rows. This comes
    // after beginTheme because rebuildRows asks for the applied appearance. With the same
    // appearance the rows survive, including a tick that is still showing.
    if (previous != appearance) {
        rebuildRows();
    }
}

}  // namespace fennow

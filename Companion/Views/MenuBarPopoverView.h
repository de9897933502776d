#pragma once
// The tray popover: connection status with the phone's transport, setup and Secure Input warnings, the status
// banner, the auto-takeover switch, the pairing and setup buttons, the recent transfers with the storage bar and
// per-file actions, and the preferences and quit buttons.

#include <cstdint>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Views/FennowViewState.h"
#include "Views/FennowWidgets.h"
#include "Views/ThemedView.h"

namespace fennow {

/// The status dot's colour: muted when idle, else green (LAN), blue (peer-to-peer Wi-Fi) or purple (BLE).
QColor statusColor(const std::optional<ConnectedPeer>& connection, Appearance appearance);
/// "Wi-Fi", "AWDL P2P" or "BLE L2CAP".
QString transportBadgeText(TransportMode transport);
/// `cacheMaxGB` × 2^30 as a byte count; not a number or not positive gives 0, too large the largest count.
std::uint64_t cacheCapBytes(double cacheMaxGB);
/// The sum of the records' sizes (saturating).
std::uint64_t totalByteSize(const std::vector<CachedMediaRecord>& records);
/// total ÷ max(cap, 1), at most 1.
double storageFillFraction(std::uint64_t totalBytes, std::uint64_t capBytes);

class MenuBarPopoverView : public ThemedView {
    Q_OBJECT
public:
    explicit MenuBarPopoverView(PopoverActions actions, QWidget* parent = nullptr);

    void render(const PopoverState& state);

    /// At most this many transfers are listed; the size counts all published ones.
    static constexpr std::size_t listedTransfers = 6;

protected:
    void applyTheme() override;

private:
    void rebuildRows();

    PopoverActions actions_;
    PopoverState state_;

    CardFrame* statusCard_;
    StatusDot* statusDot_;
    ElidedText* statusTitle_;
    QWidget* connectedRow_;
    FilledBackground* transportBadgeBackground_;
    QLabel* transportBadge_;
    QLabel* rttText_;
    ElidedText* frontmostApp_;
    QLabel* pairedCount_;
    SymbolButton* setupIncomplete_;

    FilledBackground* secureInputRow_;
    SymbolView* secureInputSymbol_;
    QLabel* secureInputText_;

    FilledBackground* banner_;
    SymbolView* bannerSymbol_;
    ElidedText* bannerText_;
    ElidedText* bannerPath_;
    SymbolButton* bannerDismiss_;

    Divider* topDivider_;
    CardFrame* autoTakeoverCard_;
    QLabel* autoTakeoverTitle_;
    QLabel* autoTakeoverDescription_;
    ToggleSwitch* autoTakeoverSwitch_;
    QPushButton* showQRButton_;
    QPushButton* setupWizardButton_;

    Divider* recentDivider_;
    QLabel* recentTitle_;
    QLabel* totalSize_;
    QPushButton* clearUnpinned_;
    CapsuleBar* storageBar_;
    QScrollArea* recentScroll_;
    QWidget* recentList_;
    QVBoxLayout* recentListLayout_;
    QLabel* emptyText_;

    Divider* footerDivider_;
    QPushButton* preferencesButton_;
    QPushButton* quitButton_;
    QLabel* windowHint_;
};

}  // namespace fennow

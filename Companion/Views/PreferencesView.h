#pragma once
// The preferences window: three tabs (general; terminals and cache; devices). Every control writes its setting at
// once; the devices tab lists the paired phones with a button to forget each. Above the tabs, when the settings
// file could not be read at start, a notice says that the defaults are in use and where the old file is kept.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Views/FennowViewState.h"
#include "Views/FennowWidgets.h"
#include "Views/ThemedView.h"

namespace fennow {

/// "v" + short version + " (" + build + ")", with "1.1.1" and "7" standing in for missing parts.
QString appVersionLabel(const QString& shortVersion, const QString& build);
/// The restore delay as a whole number of seconds (toward zero); not a number gives 0, the rest is clamped to
/// the 32-bit range.
std::int64_t wholeSeconds(double seconds);
/// The first 16 characters of the fingerprint of the record's public key, followed by "...".
QString shortFingerprint(const PairedDeviceRecord& record);
/// The web site of the program (its root, "/privacy", "/terms" or "/support").
QUrl websiteURL(const QString& path);

class PreferencesView : public ThemedView {
    Q_OBJECT
public:
    explicit PreferencesView(PreferencesActions actions, QWidget* parent = nullptr);
    void render(const PreferencesState& state);

protected:
    void applyTheme() override;

private:
    QWidget* makeGeneralTab();
    QWidget* makeTerminalsAndCacheTab();
    QWidget* makeDevicesTab();
    void rebuildDevices();

    PreferencesActions actions_;
    PreferencesState state_;
    FilledBackground* resetNotice_;
    SymbolView* resetNoticeSymbol_;
    QLabel* resetNoticeText_;
    QTabWidget* tabs_;

    QCheckBox* autoTakeover_;
    QLabel* delayTitle_;
    QSlider* delaySlider_;
    QLabel* delayValue_;
    QCheckBox* restoreOnPhysicalKey_;
    QLabel* restoreOnPhysicalKeyNote_;
    QCheckBox* restoreClipboard_;
    QLabel* restoreClipboardNote_;
    Divider* divider_;
    QLabel* aboutHeader_;
    QList<QPushButton*> links_;
    QLabel* version_;

    QLabel* terminalsHeader_;
    QLineEdit* terminals_;
    CheckBoxOutlineStyle* checkBoxStyle_;
    QLabel* terminalsHelp_;
    QLabel* cacheHeader_;
    QLabel* cacheDaysLabel_;
    QSpinBox* cacheDays_;
    QLabel* cacheSizeTitle_;
    QSlider* cacheSizeSlider_;
    QLabel* cacheSizeValue_;

    QWidget* devicesEmpty_;
    SymbolView* devicesEmptySymbol_;
    QLabel* devicesEmptyText_;
    QScrollArea* devicesScroll_;
    QWidget* devicesList_;
    QVBoxLayout* devicesListLayout_;
};

}  // namespace fennow

#include "Views/MenuBarLabel.h"

#include "Views/FennowStrings.h"

namespace fennow {

QString menuBarIconName(const MenuBarLabelState& state) {
    if (state.isStreamingInput) {
        return QStringLiteral("waveform.badge.mic");
    }
    if (state.connected) {
        return QStringLiteral("iphone.and.arrow.forward");
    }
    return QStringLiteral("iphone.slash");
}

QString menuBarTitle() { return localized(QStringLiteral("Talvix Fennow")); }

}  // namespace fennow

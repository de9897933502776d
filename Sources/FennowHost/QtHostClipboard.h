#pragma once
// The companion's Qt clipboard (QGuiApplication::clipboard()). Main thread only; needs a
// QGuiApplication. Under X11 the companion serves the data itself, so it must stay running for a
// paste to work.

#include "FennowHost/HostClipboard.h"

class QMimeData;

namespace fennow {

class QtHostClipboard final : public HostClipboard {
public:
    QtHostClipboard();
    ~QtHostClipboard() override;

    ClipboardContent snapshot(std::chrono::milliseconds budget) override;
    Generation writeText(const std::string& text) override;
    Generation writeFile(const std::string& path, bool asImage) override;
    Generation writeContent(const ClipboardContent& content) override;
    bool holds(Generation generation) override;
    std::uint64_t fetchCount(Generation generation) override;

private:
    Generation install(QMimeData* data);
    Generation generation_ = 0;
};

}  // namespace fennow

#pragma once
// The companion's Qt clipboard (QGuiApplication::clipboard()). Main thread only (the jobs it hands out
// excepted); needs a QGuiApplication. Under X11 the companion serves the data itself, so it must stay
// running for a paste to work.
//
// Another program's clipboard is never read through Qt, which would wait on the main loop for the
// owner's answers: beginSnapshot() hands out a job that reads it over an X connection of its own
// (X11SelectionReader.h). Our own clipboard is read at once, without a round trip.
//
// Content put back with writeContent() stays ours for as long as nobody copies anything else: formats
// of `spoolThreshold` bytes or more (a picture) are kept in an unnamed file in `spoolFolder` and read
// from there for each request, not held in memory all that time. Without a folder (or when the file
// cannot be made) they stay in memory.

#include <cstddef>
#include <filesystem>

#include "FennowHost/HostClipboard.h"

class QMimeData;

namespace fennow {

class QtHostClipboard final : public HostClipboard {
public:
    QtHostClipboard();
    explicit QtHostClipboard(std::filesystem::path spoolFolder, std::size_t spoolThreshold = 1 << 20);
    ~QtHostClipboard() override;

    SnapshotStart beginSnapshot(const SnapshotLimits& limits) override;
    PrepareJob prepareFile(const std::string& path, bool asImage) override;
    Generation writePrepared(const std::shared_ptr<PreparedContent>& prepared) override;
    Generation writeText(const std::string& text) override;
    Generation writeContent(const ClipboardContent& content) override;
    bool holds(Generation generation) override;
    std::uint64_t fetchCount(Generation generation) override;

private:
    Generation install(QMimeData* data);
    Generation generation_ = 0;
    std::filesystem::path spoolFolder_;
    std::size_t spoolThreshold_ = 1 << 20;
};

}  // namespace fennow

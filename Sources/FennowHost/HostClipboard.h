#pragma once
// The desktop clipboard as the media injector needs it: what it holds (for putting it back), writing
// text or a file, and whether what we wrote is still there and has been fetched by another program.
//
// Reading another program's clipboard and decoding a received image can take long (an owner that
// never answers, a large picture): both come as jobs for a worker thread, handed out on the loop, so
// no loop waits for them. Everything else is for the loop's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fennow {

/// Every MIME format the clipboard offered, with its bytes, in the order offered.
using ClipboardContent = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

class HostClipboard {
public:
    using Generation = std::uint64_t;
    /// Blocking work for a worker thread: it captures values only and touches no state of the clipboard.
    /// None when the content could not be read in full (see SnapshotLimits).
    using Job = std::function<std::optional<ClipboardContent>()>;

    /// The start of a snapshot: `ready` when the content is at hand at once (we own the clipboard, or
    /// nobody does), else `read`, which reads the owner's formats and blocks until they came or a
    /// limit passed.
    struct SnapshotStart {
        std::optional<ClipboardContent> ready;
        Job read;
    };

    /// How long another program may take to hand over its clipboard, counted from beginSnapshot().
    /// An owner that has not said what it offers by `firstAnswer` is taken as having nothing (it does not
    /// answer anybody). Once it answered, each of its answers (a format, a piece of a large one) is due
    /// within `stall` of the one before, and all of them within `total`; past either, the snapshot
    /// fails as a whole rather than leave formats out.
    struct SnapshotLimits {
        std::chrono::milliseconds firstAnswer{250};
        std::chrono::milliseconds stall{1000};
        std::chrono::milliseconds total{5000};
    };

    virtual ~HostClipboard() = default;

    /// Starts a snapshot of the clipboard's real MIME formats ("type/subtype"; the X selection's own
    /// target names are left out), within `limits`.
    virtual SnapshotStart beginSnapshot(const SnapshotLimits& limits) = 0;
    /// A file's formats made ready on a worker, in the form the backend writes without copying them
    /// again on the loop (a picture's bytes can be large).
    class PreparedContent {
    public:
        virtual ~PreparedContent() = default;
    };
    using PrepareJob = std::function<std::shared_ptr<PreparedContent>()>;

    /// The formats a file goes on the clipboard as: the image (image/png) first when `asImage` and the
    /// file decodes as an image, then the file as text/uri-list and x-special/gnome-copied-files (its
    /// percent-encoded URI) and as text (its path, for a text field). The job reads (and decodes) the
    /// file; write its result with writePrepared().
    virtual PrepareJob prepareFile(const std::string& path, bool asImage) = 0;
    /// Replaces the content with prepared formats (a new generation, 0 when refused).
    virtual Generation writePrepared(const std::shared_ptr<PreparedContent>& prepared) = 0;
    /// Replaces the content with text; each write starts a new generation (0 when the clipboard refused).
    virtual Generation writeText(const std::string& text) = 0;
    /// Replaces the content with these formats (a new generation, 0 when refused).
    virtual Generation writeContent(const ClipboardContent& content) = 0;
    /// True while the clipboard still holds what this generation wrote (we still own it).
    virtual bool holds(Generation generation) = 0;
    /// How many times another program fetched this generation's data so far.
    virtual std::uint64_t fetchCount(Generation generation) = 0;
};

/// The snapshot taken on the calling thread, waiting for the owner within `limits` (none when it could
/// not be read in full): for tests and tools, never for a loop that must keep answering.
inline std::optional<ClipboardContent> snapshotBlocking(HostClipboard& clipboard,
                                                        const HostClipboard::SnapshotLimits& limits) {
    auto start = clipboard.beginSnapshot(limits);
    if (start.ready) return std::move(*start.ready);
    return start.read ? start.read() : ClipboardContent{};
}

}  // namespace fennow

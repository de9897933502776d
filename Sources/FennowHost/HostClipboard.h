#pragma once
// The desktop clipboard as the media injector needs it: what it holds (for putting it back), writing
// text or a file, and whether what we wrote is still there and has been fetched by another program.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fennow {

/// Every MIME format the clipboard offered, with its bytes, in the order offered.
using ClipboardContent = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

class HostClipboard {
public:
    using Generation = std::uint64_t;
    virtual ~HostClipboard() = default;

    /// The clipboard's real MIME formats ("type/subtype"; the X selection's own target names are
    /// left out), read one after the other until `budget` is spent; the formats not reached by then
    /// are left out.
    virtual ClipboardContent snapshot(std::chrono::milliseconds budget) = 0;
    /// Replaces the content; each write starts a new generation (0 when the clipboard refused).
    virtual Generation writeText(const std::string& text) = 0;
    /// Replaces the content with a file: the image (image/png) first when `asImage` and the file
    /// loads as an image, then the file as text/uri-list and x-special/gnome-copied-files.
    virtual Generation writeFile(const std::string& path, bool asImage) = 0;
    /// Writes the formats back (a new generation).
    virtual Generation writeContent(const ClipboardContent& content) = 0;
    /// True while the clipboard still holds what this generation wrote (we still own it).
    virtual bool holds(Generation generation) = 0;
    /// How many times another program fetched this generation's data so far.
    virtual std::uint64_t fetchCount(Generation generation) = 0;
};

}  // namespace fennow

#pragma once
// The desktop entries ("*.desktop" files) of the installed applications, as far as the frontmost
// application's identifier and name need them: the desktop-file id, the untranslated Name and
// StartupWMClass.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fennow {

struct DesktopEntry {
    std::string id;              // file name without ".desktop"; sub-folders joined with "-"
    std::string name;            // Name= of [Desktop Entry]
    std::string startupWMClass;  // StartupWMClass= of [Desktop Entry], may be empty
    bool operator==(const DesktopEntry&) const = default;
};

class DesktopEntryIndex {
public:
    /// Files larger than this are skipped: no real entry comes close.
    static constexpr std::size_t maxEntryFileBytes = 256 * 1024;

    /// Reads $XDG_DATA_HOME/applications and every $XDG_DATA_DIRS/applications (defaults per the XDG
    /// base directory rules); the first folder holding an id wins. Unreadable folders and files, and
    /// entries that do not parse, are skipped.
    static DesktopEntryIndex loadFromDataDirs();

    /// The [Desktop Entry] group of one file's text; none when the text has no such group or no Name.
    /// Strings are repaired to UTF-8.
    static std::optional<DesktopEntry> parse(std::string_view id, std::string_view contents);

    /// Keeps the first entry of each id.
    void add(DesktopEntry entry);

    const DesktopEntry* entryWithID(std::string_view id) const;

    /// The entry for a window's WM_CLASS (instance, class): StartupWMClass equal to the class or the
    /// instance, then an id equal to either, then an id equal to either ignoring ASCII case.
    const DesktopEntry* entryForWMClass(std::string_view instance, std::string_view windowClass) const;

    std::size_t size() const { return entries_.size(); }

private:
    std::vector<DesktopEntry> entries_;
    std::unordered_map<std::string, std::size_t> byID_;
    std::unordered_map<std::string, std::size_t> byWMClass_;
    std::unordered_map<std::string, std::size_t> byLowerID_;
};

}  // namespace fennow

/*
 * Builds an in-memory index of desktop entries and looks them up by id or by window class. Loading
 * walks the application folders in order of precedence, parses each file's text and adds the
 * result; because adding keeps the first entry of an id, folder order decides which duplicate
 * wins. The three maps hold positions in one shared vector, so entries are only ever appended.
 */
#include "FennowHost/DesktopEntryIndex.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "FennowHost/HostText.h"

namespace fennow {
namespace {

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through intact.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// The carriage return is dropped at the end only, which lets files with CRLF line ends parse. The
// result is a view into the caller's text.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Folders come highest precedence first: the user's own, then the system list in its given order.
// Paths that are not absolute are ignored; a relative XDG_DATA_HOME falls back to HOME.
std::vector<std::filesystem::path> applicationFolders() {
    std::vector<std::filesystem::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        folders.emplace_back(std::filesystem::path(dataHome) / "applications");
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        folders.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    }
    std::string dataDirs = "/usr/local/share:/usr/share";
    if (const char* dirs = std::getenv("XDG_DATA_DIRS"); dirs != nullptr && dirs[0] != '\0') dataDirs = dirs;
    std::string_view rest = dataDirs;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        // Without a further colon the count is npos, so the piece is the whole rest and the loop
        // ends below.
        std::string_view piece = rest.substr(0, colon);
        if (!piece.empty() && piece.front() == '/') folders.emplace_back(std::filesystem::path(piece) / "applications");
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return folders;
}

}  // namespace

std::optional<DesktopEntry> DesktopEntryIndex::parse(std::string_view id, std::string_view contents) {
    DesktopEntry entry;
    entry.id = repairedUTF8(id, 1024);
    bool inMainGroup = false;
    bool sawMainGroup = false;
    bool hasName = false;
    while (!contents.empty()) {
        auto newline = contents.find('\n');
        std::string_view line = trimmed(contents.substr(0, newline));
        // Consumed before the line is examined, so each continue below still moves on; a last line
        // without a newline takes everything left.
        contents.remove_prefix(newline == std::string_view::npos ? contents.size() : newline + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any group header after the main group ends the parse, so a Name in a later action
            // group cannot be taken for the application's.
            if (sawMainGroup && inMainGroup) break;  // only the first [Desktop Entry] group counts
            inMainGroup = line == "[Desktop Entry]";
            sawMainGroup = sawMainGroup || inMainGroup;
            continue;
        }
        if (!inMainGroup) continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = trimmed(line.substr(0, equals));
        // Only the first equals sign splits the line: "Name=a=b" gives the value "a=b".
        std::string_view value = trimmed(line.substr(equals + 1));
        // The key must match exactly, so a translated "Name[de]" is passed over. The first Name
        // counts even when its value is empty.
        if (key == "Name" && !hasName) {
            entry.name = repairedUTF8(value, 1024);
            hasName = true;
        } else if (key == "StartupWMClass" && entry.startupWMClass.empty()) {
            entry.startupWMClass = repairedUTF8(value, 1024);
        }
    }
    if (!sawMainGroup || !hasName || entry.id.empty()) return std::nullopt;
    return entry;
}

// Positions are stored rather than pointers because the vector may move its elements as it grows.
// For ids differing only in case, such as "Foo" and "foo", both are kept, but the lower-case map
// leads to the first.
void DesktopEntryIndex::add(DesktopEntry entry) {
    if (entry.id.empty() || byID_.contains(entry.id)) return;
    std::size_t index = entries_.size();
    byID_.emplace(entry.id, index);
    byLowerID_.emplace(asciiLower(entry.id), index);
    if (!entry.startupWMClass.empty()) byWMClass_.emplace(entry.startupWMClass, index);
    entries_.push_back(std::move(entry));
}

// The pointer leads into the entries vector, so a later add may invalidate it.
const DesktopEntry* DesktopEntryIndex::entryWithID(std::string_view id) const {
    auto it = byID_.find(std::string(id));
    return it == byID_.end() ? nullptr : &entries_[it->second];
}

// Each pass tries the class before the instance, and a stronger kind of match on the instance
// beats a weaker one on the class: an exact id equal to the instance wins over a class that
// matches only when case is ignored.
const DesktopEntry* DesktopEntryIndex::entryForWMClass(std::string_view instance, std::string_view windowClass) const {
    for (std::string_view key : {windowClass, instance}) {
        if (key.empty()) continue;
        if (auto it = byWMClass_.find(std::string(key)); it != byWMClass_.end()) return &entries_[it->second];
    }
    for (std::string_view key : {windowClass, instance}) {
        if (key.empty()) continue;
        if (auto* entry = entryWithID(key)) return entry;
    }
    for (std::string_view key : {windowClass, instance}) {
        if (key.empty()) continue;
        if (auto it = byLowerID_.find(asciiLower(key)); it != byLowerID_.end()) return &entries_[it->second];
    }
    return nullptr;
}

DesktopEntryIndex DesktopEntryIndex::loadFromDataDirs() {
    DesktopEntryIndex index;
    std::error_code ec;
    for (const auto& folder : applicationFolders()) {
        std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied, ec);
        // A folder that does not exist ends up here too, and the next one is tried.
        if (ec) continue;
        for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // Depth counts from 0 in the folder itself, so a/b/c/d/e.desktop, at depth 4, is still
            // read and anything deeper is not.
            if (it.depth() > 4) {
                it.disable_recursion_pending();
                continue;
            }
            const auto& path = it->path();
            if (path.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
            if (it->file_size(ec) > maxEntryFileBytes || ec) continue;
            // The id: the path below the folder, "/" turned into "-", without ".desktop".
            std::string relative = std::filesystem::relative(path, folder, ec).string();
            if (ec) continue;
            // The extension check above ensures the suffix is there to cut: "kde/foo.desktop"
            // becomes "kde/foo", then "kde-foo".
            relative.resize(relative.size() - std::string_view(".desktop").size());
            std::replace(relative.begin(), relative.end(), '/', '-');
            std::ifstream file(path, std::ios::binary);
            std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (auto entry = parse(relative, contents)) index.add(std::move(*entry));
        }
    }
    return index;
}

}  // namespace fennow

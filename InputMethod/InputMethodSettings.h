#pragma once

// The input method's two user settings, kept in one JSON file of the program:
// <config>/TalvixFennow/TalvixFennowIM.json with the keys "tx.im.inputMode" ("chinese" or
// "english") and "tx.im.chinesePunctuation" (boolean). <config> is $XDG_CONFIG_HOME when it is
// an absolute path, else the home folder from the password database followed by ".config", so
// the program finds the same file whatever environment ibus-daemon started it with.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "FennowIME/LocalInputSession.h"

namespace fennow {

struct InputMethodSettings {
    static constexpr std::string_view inputModeKey = "tx.im.inputMode";
    static constexpr std::string_view chinesePunctuationKey = "tx.im.chinesePunctuation";
    static constexpr std::string_view fileName = "TalvixFennowIM.json";

    // The registered defaults: Chinese mode, full-width punctuation on.
    InputMode mode = InputMode::chinese;
    bool chinesePunctuationEnabled = true;

    bool operator==(const InputMethodSettings&) const = default;

    // <config>/TalvixFennow/TalvixFennowIM.json for the given $XDG_CONFIG_HOME (absent when unset)
    // and home folder.
    static std::filesystem::path filePath(std::optional<std::string_view> xdgConfigHome, std::string_view home);
    // The same for this process (the home folder from the password database).
    static std::filesystem::path defaultFilePath();

    // Reads the file. A missing or unreadable file, or a value of the wrong type, gives the
    // default for that key; a mode other than "english" reads as Chinese.
    static InputMethodSettings load(const std::filesystem::path& path);
    // Writes both keys atomically (file 0600, folders created 0700), keeping other keys of the
    // file. Returns false when the file could not be written.
    bool save(const std::filesystem::path& path) const;
};

}  // namespace fennow

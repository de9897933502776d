/*
 * Decides from an application's identifier whether received media is pasted or typed as an escaped
 * path. The constructor merges the caller's identifiers into copies of two built-in tables, and
 * both decision methods only read those merged sets, so calls need no order. classify answers from
 * the identifier alone. recommendedStrategy honours an explicit mode first, then consults the same
 * sets, and turns to the focused element's texts only for an editor.
 */
#include "FennowSync/TargetAppClassifier.h"

#include "FennowProtocol/UnicodeText.h"

namespace fennow {

const TargetAppClassifier::IdentifierSet& TargetAppClassifier::defaultTerminalBundleIDs() {
    // Lookup is exact, so each spelling needs its own entry: with "terminator" alone, the window
    // class "Terminator" would not be found.
    static const IdentifierSet ids{
        // Identifiers of the terminals as their makers publish them.
        "com.apple.Terminal",
        "com.googlecode.iterm2",
        "dev.warp.Warp-Stable",
        "com.mitchellh.ghostty",
        "net.kovidgoyal.kitty",
        "org.alacritty",
        "com.github.wez.wezterm",
        "co.zeit.hyper",
        // Linux: desktop-entry ids, and window classes where those differ.
        "org.gnome.Terminal",
        "gnome-terminal",
        "Gnome-terminal",
        "org.gnome.Console",
        "kgx",
        "org.kde.konsole",
        "konsole",
        "xterm",
        "debian-xterm",
        "XTerm",
        "uxterm",
        "debian-uxterm",
        "UXTerm",
        "kitty",
        "Alacritty",
        "org.alacritty.Alacritty",
        "org.wezfurlong.wezterm",
        "foot",
        "footclient",
        "org.codeberg.dnkl.foot",
        "com.gexperts.Tilix",
        "terminator",
        "Terminator",
    };
    return ids;
}

const TargetAppClassifier::IdentifierSet& TargetAppClassifier::defaultHybridIDEBundleIDs() {
    static const IdentifierSet ids{
        "com.microsoft.VSCode",
        "com.todesktop.230313mzl4w4u92",
        "dev.zed.Zed",
        "com.apple.dt.Xcode",
        // Linux: desktop-entry ids, and window classes where those differ.
        "code",
        "Code",
        "com.visualstudio.code",
        "code-oss",
        "cursor",
        "Cursor",
    };
    return ids;
}

TargetAppClassifier::TargetAppClassifier(const IdentifierSet& customTerminalBundleIDs,
                                         const IdentifierSet& customHybridIDEBundleIDs)
    : terminalBundleIDs_(defaultTerminalBundleIDs()), hybridIDEBundleIDs_(defaultHybridIDEBundleIDs()) {
    // The members start as copies, so these inserts leave the shared static tables untouched for
    // other instances. An identifier already present is skipped.
    terminalBundleIDs_.insert(customTerminalBundleIDs.begin(), customTerminalBundleIDs.end());
    hybridIDEBundleIDs_.insert(customHybridIDEBundleIDs.begin(), customHybridIDEBundleIDs.end());
}

TargetAppCategory TargetAppClassifier::classify(const std::string& bundleID) const {
    if (terminalBundleIDs_.contains(bundleID)) return TargetAppCategory::terminal;
    if (hybridIDEBundleIDs_.contains(bundleID)) return TargetAppCategory::hybridIDE;
    return TargetAppCategory::standardGUI;
}

InjectionStrategy TargetAppClassifier::recommendedStrategy(const std::string& bundleID,
                                                           const std::optional<std::string>& focusedAXRoleDescription,
                                                           const std::optional<std::string>& focusedAXTitle,
                                                           MediaInjectMode overrideMode) const {
    switch (overrideMode) {
    case MediaInjectMode::path:
        return InjectionStrategy::insertEscapedPath;
    case MediaInjectMode::clipboard:
        return InjectionStrategy::clipboardPaste;
    case MediaInjectMode::auto_:
        break;
    }
    // Same precedence as classify: with "com.microsoft.VSCode" added as a custom terminal, this
    // returns the path and the focus hints are not looked at.
    if (terminalBundleIDs_.contains(bundleID)) return InjectionStrategy::insertEscapedPath;
    if (!hybridIDEBundleIDs_.contains(bundleID)) return InjectionStrategy::clipboardPaste;

    // The space keeps a word from forming across the two texts: "term" and "inal" become "term
    // inal", which does not match. An absent hint adds neither text nor separator; with both
    // absent the string stays empty and the clipboard is chosen.
    std::string hints;
    bool first = true;
    for (const auto* hint : {&focusedAXRoleDescription, &focusedAXTitle}) {
        if (!hint->has_value()) continue;
        if (!first) hints.push_back(' ');
        first = false;
        hints += unicode::lowercased(**hint);
    }
    // This is a substring search, so the title "PowerShell" becomes "powershell" and matches
    // "shell".
    for (const char* word : {"terminal", "shell", "zsh"}) {
        if (hints.find(word) != std::string::npos) return InjectionStrategy::insertEscapedPath;
    }
    return InjectionStrategy::clipboardPaste;
}

} // namespace fennow

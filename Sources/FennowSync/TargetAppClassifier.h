#pragma once

#include <optional>
#include <string>
#include <unordered_set>

#include "FennowProtocol/FennowMessage.h"

namespace fennow {

// How a received media file reaches the frontmost application.
enum class InjectionStrategy {
    clipboardPaste,     // put the content on the clipboard and paste it
    insertEscapedPath,  // type the shell-escaped path of the file
};

enum class TargetAppCategory {
    standardGUI,
    terminal,
    hybridIDE,  // an editor with a built-in terminal
};

// Sorts the frontmost application, by its identifier, into an ordinary application, a terminal
// or an editor with a built-in terminal, and recommends how media reach it. Immutable; usable
// from any thread. Identifiers are compared exactly (no case folding, trimming or prefixes).
class TargetAppClassifier {
public:
    using IdentifierSet = std::unordered_set<std::string>;

    // Built-in terminals: the desktop ids and window classes of common terminals on both
    // platforms. Built once, on first use.
    static const IdentifierSet& defaultTerminalBundleIDs();
    // Built-in editors with a built-in terminal, likewise.
    static const IdentifierSet& defaultHybridIDEBundleIDs();

    // Custom entries only add to the built-in sets.
    TargetAppClassifier(const IdentifierSet& customTerminalBundleIDs, const IdentifierSet& customHybridIDEBundleIDs);

    const IdentifierSet& terminalBundleIDs() const { return terminalBundleIDs_; }
    const IdentifierSet& hybridIDEBundleIDs() const { return hybridIDEBundleIDs_; }

    // Terminal before editor: an identifier in both sets is a terminal.
    TargetAppCategory classify(const std::string& bundleID) const;

    // The phone's explicit mode wins; in `auto` a terminal gets the path, an editor gets it only
    // when its focused element looks like a terminal ("terminal", "shell" or "zsh" in its lower-cased
    // role description and title); everything else gets the clipboard.
    InjectionStrategy recommendedStrategy(const std::string& bundleID,
                                          const std::optional<std::string>& focusedAXRoleDescription,
                                          const std::optional<std::string>& focusedAXTitle,
                                          MediaInjectMode overrideMode) const;

private:
    IdentifierSet terminalBundleIDs_;
    IdentifierSet hybridIDEBundleIDs_;
};

} // namespace fennow

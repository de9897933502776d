/*
 * Checks how TargetAppClassifier sorts an application identifier into terminal, editor or ordinary
 * application, and how that category combines with the phone's mode and hints about the focused
 * element to choose between typing an escaped path and pasting from the clipboard. The built-in
 * sets are tested first, then classify(), then recommendedStrategy(), which the tables exercise
 * for each category. Classifiers are built once per test and the table rows point to them, so one
 * table can compare plain and customised sets.
 */
#include "FennowSync/TargetAppClassifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fennow {
namespace {

using Category = TargetAppCategory;
using Strategy = InjectionStrategy;
using Mode = MediaInjectMode;

TEST(TargetAppClassifier, BuiltInSetsKeepTheirIdentifiersAndCustomEntriesOnlyAdd) {
    // These identifiers are matched exactly, so changing the spelling of one would move that
    // application to another category. The list checks presence only, and adding further defaults
    // does not break it.
    for (const char* id : {"com.apple.Terminal", "com.googlecode.iterm2", "dev.warp.Warp-Stable", "com.mitchellh.ghostty",
                           "net.kovidgoyal.kitty", "org.alacritty", "com.github.wez.wezterm", "co.zeit.hyper",
                           "org.gnome.Terminal", "org.gnome.Console", "org.kde.konsole", "xterm", "kitty", "Alacritty",
                           "org.wezfurlong.wezterm", "foot", "com.gexperts.Tilix", "terminator"}) {
        EXPECT_TRUE(TargetAppClassifier::defaultTerminalBundleIDs().contains(id)) << id;
    }
    for (const char* id : {"com.microsoft.VSCode", "com.todesktop.230313mzl4w4u92", "dev.zed.Zed", "com.apple.dt.Xcode",
                           "code", "cursor"}) {
        EXPECT_TRUE(TargetAppClassifier::defaultHybridIDEBundleIDs().contains(id)) << id;
    }
    // Growth by exactly one in each set shows that a custom entry is added to the defaults instead
    // of replacing them. It also relies on the two example identifiers not being built in, since a
    // duplicate would leave the size unchanged.
    const TargetAppClassifier classifier({"org.example.MyTerm"}, {"org.example.IDE"});
    EXPECT_EQ(classifier.terminalBundleIDs().size(), TargetAppClassifier::defaultTerminalBundleIDs().size() + 1);
    EXPECT_EQ(classifier.hybridIDEBundleIDs().size(), TargetAppClassifier::defaultHybridIDEBundleIDs().size() + 1);
    EXPECT_EQ(classifier.classify("org.example.MyTerm"), Category::terminal);
    EXPECT_EQ(classifier.classify("org.example.IDE"), Category::hybridIDE);
}

TEST(TargetAppClassifier, ClassifiesByExactIdentifier) {
    const TargetAppClassifier plain({}, {});
    // Puts a built-in editor into the terminal set as well, so the identifier is in both sets and
    // the result depends on which one is consulted first.
    const TargetAppClassifier custom({"com.microsoft.VSCode"}, {});
    struct Case {
        const TargetAppClassifier* classifier;
        std::string id;
        Category expected;
    };
    const Case cases[] = {
        {&plain, "com.apple.Terminal", Category::terminal},
        {&plain, "org.gnome.Terminal", Category::terminal},
        {&plain, "com.apple.terminal", Category::standardGUI},  // no case folding
        {&plain, " com.apple.Terminal", Category::standardGUI}, // no trimming
        {&plain, "com.apple.Terminal.helper", Category::standardGUI}, // no prefixes
        {&plain, "com.microsoft.VSCode", Category::hybridIDE},
        {&plain, "org.mozilla.firefox", Category::standardGUI},
        {&plain, "", Category::standardGUI},
        {&custom, "com.microsoft.VSCode", Category::terminal},  // terminal set wins
    };
    for (const Case& c : cases) EXPECT_EQ(c.classifier->classify(c.id), c.expected) << c.id;
}

TEST(TargetAppClassifier, RecommendsAStrategy) {
    const TargetAppClassifier plain({}, {});
    const TargetAppClassifier vsCodeAsTerminal({"com.microsoft.VSCode"}, {});
    const std::optional<std::string> none;
    struct Case {
        const TargetAppClassifier* classifier;
        std::string id;
        std::optional<std::string> role;
        std::optional<std::string> title;
        Mode mode;
        Strategy expected;
    };
    // The order of decisions matters. An explicit mode ends the matter, so an editor with a
    // "terminal" role still gets the clipboard when the phone asks for it. In auto mode the
    // category comes next, and the hints count only for editors: the browser with the title "zsh"
    // gets the clipboard, and the editor registered as a terminal gets the path despite its "text
    // field" role. For an editor, a match in either role or title is enough, and absent or empty
    // hints fall back to the clipboard.
    const Case cases[] = {
        // The phone's explicit mode wins whatever the application.
        {&plain, "org.mozilla.firefox", none, none, Mode::path, Strategy::insertEscapedPath},
        {&plain, "com.apple.Terminal", none, none, Mode::clipboard, Strategy::clipboardPaste},
        {&plain, "com.microsoft.VSCode", "terminal", none, Mode::clipboard, Strategy::clipboardPaste},
        // auto: terminals get the path, other applications the clipboard.
        {&plain, "org.kde.konsole", none, none, Mode::auto_, Strategy::insertEscapedPath},
        {&plain, "org.mozilla.firefox", "terminal", "zsh", Mode::auto_, Strategy::clipboardPaste},
        {&vsCodeAsTerminal, "com.microsoft.VSCode", "text field", none, Mode::auto_, Strategy::insertEscapedPath},
        // Editors: the focused element decides, after full lower-casing.
        {&plain, "com.microsoft.VSCode", "Terminal", none, Mode::auto_, Strategy::insertEscapedPath},
        {&plain, "com.microsoft.VSCode", "TERMINAL 1", none, Mode::auto_, Strategy::insertEscapedPath},
        {&plain, "dev.zed.Zed", "text field", "Shell history", Mode::auto_, Strategy::insertEscapedPath},
        {&plain, "code", none, "my-ozshell", Mode::auto_, Strategy::insertEscapedPath},
        {&plain, "code", none, "bin/Zsh", Mode::auto_, Strategy::insertEscapedPath},
        {&plain, "com.microsoft.VSCode", "editor", "main.cpp", Mode::auto_, Strategy::clipboardPaste},
        {&plain, "com.microsoft.VSCode", none, none, Mode::auto_, Strategy::clipboardPaste},
        {&plain, "com.microsoft.VSCode", "", "", Mode::auto_, Strategy::clipboardPaste},
        // Words are found only inside one hint, never across the joining space.
        {&plain, "com.microsoft.VSCode", "sh", "ell", Mode::auto_, Strategy::clipboardPaste},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.classifier->recommendedStrategy(c.id, c.role, c.title, c.mode), c.expected)
            << c.id << " role=" << c.role.value_or("<none>") << " title=" << c.title.value_or("<none>")
            << " mode=" << toString(c.mode);
    }
}

} // namespace
} // namespace fennow

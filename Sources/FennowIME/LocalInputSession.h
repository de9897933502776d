/*
 * Declares the key, display and answer types of local Pinyin typing and the session that links
 * them. The caller feeds each IMEKeyInput to handleKey and carries out the returned
 * IMESessionAction: show a preedit, insert text, or let the key through. Mode changes and the
 * commit methods work outside handleKey and hand any pending text straight back, so the caller has
 * to insert it itself.
 */
#pragma once

#include "FennowIME/PinyinEngine.h"
#include "FennowIME/PunctuationMapper.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennow {

enum class InputMode { chinese, english };

std::string_view toString(InputMode mode);
std::optional<InputMode> inputModeFromString(std::string_view text);

/// One key as the session sees it. `character` carries one character (a UTF-8 grapheme)
/// and whether Shift was held.
struct IMEKeyInput {
    enum class Kind {
        character,
        space,
        enter,
        backspace,
        escape,
        tab,
        arrowLeft,
        arrowRight,
        arrowUp,
        arrowDown,
        pageUp,
        pageDown,
        modifierShortcut,
    };

    Kind kind = Kind::character;
    std::string character;
    bool shift = false;

    static IMEKeyInput makeCharacter(std::string_view c, bool shift = false) {
        return IMEKeyInput{Kind::character, std::string(c), shift};
    }
    static IMEKeyInput key(Kind kind) { return IMEKeyInput{kind, {}, false}; }

    bool operator==(const IMEKeyInput&) const = default;
};

/// What the controller shows: marked text and the whole candidate list with the highlight.
struct IMEPreeditState {
    std::string preeditText;
    std::vector<PinyinCandidate> candidates;
    // Index into the whole candidate list; the page methods derive the visible page from it.
    int selectedIndex = 0;
    int pageSize = 1;

    /// Builds a state; a page size below 1 becomes 1.
    static IMEPreeditState make(std::string preeditText, std::vector<PinyinCandidate> candidates, int selectedIndex,
                                int pageSize);

    int currentPageIndex() const;
    int totalPages() const;
    int currentPageStartIndex() const;
    std::vector<PinyinCandidate> currentPageCandidates() const;

    bool operator==(const IMEPreeditState&) const = default;
};

/// The session's answer to one key.
struct IMESessionAction {
    // Both commits carry text to insert; with commitAndPassthrough the key itself must still reach
    // the application afterwards, with commit it is used up.
    enum class Kind { updatePreedit, commit, commitAndPassthrough, notHandled, clearPreedit };

    Kind kind = Kind::notHandled;
    IMEPreeditState state;  // updatePreedit
    std::string text;       // commit, commitAndPassthrough

    static IMESessionAction updatePreedit(IMEPreeditState state) { return {Kind::updatePreedit, std::move(state), {}}; }
    static IMESessionAction commit(std::string text) { return {Kind::commit, {}, std::move(text)}; }
    static IMESessionAction commitAndPassthrough(std::string text) {
        return {Kind::commitAndPassthrough, {}, std::move(text)};
    }
    static IMESessionAction notHandled() { return {Kind::notHandled, {}, {}}; }
    static IMESessionAction clearPreedit() { return {Kind::clearPreedit, {}, {}}; }

    bool operator==(const IMESessionAction&) const = default;
};

/// The platform-independent state machine of local Pinyin typing: one key in, one action out.
class LocalInputSession {
public:
    // Upper limit passed to the engine for each conversion; at 9 per page that makes 5 pages at
    // most.
    static constexpr int maxCandidates = 45;

    // The engine must not be null, as it is used unchecked. The page size is clamped to 1 to 9,
    // which matches the digit keys and keeps the page divisions from dividing by zero.
    LocalInputSession(std::shared_ptr<const PinyinEngine> engine, InputMode initialMode, bool chinesePunctuationEnabled,
                      int pageSize);

    InputMode mode() const { return mode_; }
    bool chinesePunctuationEnabled() const { return chinesePunctuationEnabled_; }
    void setChinesePunctuationEnabled(bool enabled) { chinesePunctuationEnabled_ = enabled; }
    int pageSize() const { return pageSize_; }
    // Chosen text alone also counts, so a composition can stay open after its last letter is
    // deleted.
    bool isComposing() const { return !rawBuffer_.empty() || !committedPrefix_.empty(); }

    const std::string& rawBuffer() const { return rawBuffer_; }
    const std::string& committedPrefix() const { return committedPrefix_; }
    const PunctuationMapper& punctuationMapper() const { return punctuationMapper_; }
    const PinyinEngine& engine() const { return *engine_; }

    IMESessionAction handleKey(const IMEKeyInput& key, bool capsLock);
    IMESessionAction selectCandidate(int globalIndex);

    // This and the next method return nullopt when nothing is composed. Otherwise the session has
    // already forgotten the text, and a result that is dropped is lost to the user.
    std::optional<std::string> commitRawAndReset();
    std::optional<std::string> commitBestAndReset();
    bool cancelAndReset();
    std::optional<std::string> setMode(InputMode mode);
    std::pair<InputMode, std::optional<std::string>> toggleMode();

    IMEPreeditState makePreeditState() const;

private:
    IMESessionAction handleChineseCharacter(const std::string& c, bool shift);
    IMESessionAction movePage(int delta);
    IMESessionAction commitBestThenNote(const std::string& c);
    void reset();
    void reconvert();

    InputMode mode_;
    bool chinesePunctuationEnabled_;
    int pageSize_;
    std::shared_ptr<const PinyinEngine> engine_;
    PunctuationMapper punctuationMapper_;
    // Letters and separators not yet converted into chosen text.
    std::string rawBuffer_;
    // Text of candidates chosen so far, still part of the preedit and not yet inserted.
    std::string committedPrefix_;
    // Belongs to the present rawBuffer_: after a change to the buffer, call reconvert or reset, or
    // choices would consume the wrong letters.
    PinyinConversionResult currentResult_;
    int selectedIndex_ = 0;
};

}  // namespace fennow

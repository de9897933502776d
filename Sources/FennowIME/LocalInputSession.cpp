/*
 * Turns keys into Pinyin composition, candidate choice and committed text. handleKey routes each
 * key: shortcuts, English mode and Caps Lock end a composition and let the key go on, characters
 * go to handleChineseCharacter, and the remaining keys edit or navigate an open composition. Typed
 * letters collect in rawBuffer_, reconvert asks the engine for candidates, and selectCandidate
 * moves chosen text to committedPrefix_ until no letters are left. Text that leaves the session is
 * reported to punctuationMapper_, which keeps its state between compositions.
 */
#include "FennowIME/LocalInputSession.h"

#include "FennowProtocol/UnicodeText.h"

#include <algorithm>

namespace fennow {

namespace {

// Size 1 rejects any multi-byte UTF-8 character, and the explicit range keeps the test independent
// of the locale.
bool isLowerASCIILetter(std::string_view c) {
    return c.size() == 1 && c[0] >= 'a' && c[0] <= 'z';
}

bool isUpperASCIILetter(std::string_view c) {
    return c.size() == 1 && c[0] >= 'A' && c[0] <= 'Z';
}

bool isASCIIDigit(std::string_view c) {
    return c.size() == 1 && c[0] >= '0' && c[0] <= '9';
}

}  // namespace

std::string_view toString(InputMode mode) {
    return mode == InputMode::english ? "english" : "chinese";
}

// Exact, case-sensitive inverse of toString; any other text gives nullopt, so the caller picks its
// own default.
std::optional<InputMode> inputModeFromString(std::string_view text) {
    if (text == "chinese") {
        return InputMode::chinese;
    }
    if (text == "english") {
        return InputMode::english;
    }
    return std::nullopt;
}

// MARK: - IMEPreeditState

IMEPreeditState IMEPreeditState::make(std::string preeditText, std::vector<PinyinCandidate> candidates,
                                      int selectedIndex, int pageSize) {
    return IMEPreeditState{std::move(preeditText), std::move(candidates), selectedIndex, std::max(pageSize, 1)};
}

// With 5 per page, index 7 is on page 7 / 5 = 1, counted from 0. The page size is raised to 1 here
// again because the fields are public and a state need not come from make.
int IMEPreeditState::currentPageIndex() const {
    return candidates.empty() ? 0 : selectedIndex / std::max(pageSize, 1);
}

// Rounds up so that a partly filled last page counts: 12 candidates at 5 per page give (12 + 4) /
// 5 = 3.
int IMEPreeditState::totalPages() const {
    if (candidates.empty()) {
        return 0;
    }
    const int size = std::max(pageSize, 1);
    return (static_cast<int>(candidates.size()) + size - 1) / size;
}

int IMEPreeditState::currentPageStartIndex() const {
    return candidates.empty() ? 0 : std::max(pageSize, 1) * currentPageIndex();
}

// The start is checked because selectedIndex is not validated when a state is built. The last page
// may be short: 12 candidates, 5 per page and index 11 give entries 10 and 11.
std::vector<PinyinCandidate> IMEPreeditState::currentPageCandidates() const {
    const int start = currentPageStartIndex();
    if (candidates.empty() || start < 0 || start >= static_cast<int>(candidates.size())) {
        return {};
    }
    const int end = std::min(static_cast<int>(candidates.size()), start + std::max(pageSize, 1));
    return {candidates.begin() + start, candidates.begin() + end};
}

// MARK: - LocalInputSession

LocalInputSession::LocalInputSession(std::shared_ptr<const PinyinEngine> engine, InputMode initialMode,
                                     bool chinesePunctuationEnabled, int pageSize)
    : mode_(initialMode),
      chinesePunctuationEnabled_(chinesePunctuationEnabled),
      pageSize_(std::clamp(pageSize, 1, 9)),
      engine_(std::move(engine)) {}

// Ends the composition only: the mode, the punctuation setting and the mapper's state stay.
// Callers that still need the text must copy it first.
void LocalInputSession::reset() {
    rawBuffer_.clear();
    committedPrefix_.clear();
    currentResult_ = {};
    selectedIndex_ = 0;
}

// The highlight returns to the first entry because the old index referred to the previous list and
// could lie beyond the new one.
void LocalInputSession::reconvert() {
    currentResult_ = engine_->convert(rawBuffer_, maxCandidates);
    selectedIndex_ = 0;
}

// Already chosen text comes first, then the engine's segmented form of the remaining letters, or
// the plain letters when it gives none.
IMEPreeditState LocalInputSession::makePreeditState() const {
    std::string text = committedPrefix_;
    text += currentResult_.segmentedDisplay.empty() ? rawBuffer_ : currentResult_.segmentedDisplay;
    return IMEPreeditState::make(std::move(text), currentResult_.candidates, selectedIndex_, pageSize_);
}

std::optional<std::string> LocalInputSession::commitRawAndReset() {
    if (!isComposing()) {
        return std::nullopt;
    }
    std::string text = committedPrefix_ + rawBuffer_;
    reset();
    punctuationMapper_.noteCommittedText(text);
    return text;
}

// Takes the first candidate, wherever the highlight is, and unlike selectCandidate records nothing
// in the frequency store.
std::optional<std::string> LocalInputSession::commitBestAndReset() {
    if (!isComposing()) {
        return std::nullopt;
    }
    std::string text = committedPrefix_;
    text += currentResult_.candidates.empty() ? rawBuffer_ : currentResult_.candidates.front().text;
    reset();
    punctuationMapper_.noteCommittedText(text);
    return text;
}

bool LocalInputSession::cancelAndReset() {
    if (!isComposing()) {
        return false;
    }
    reset();
    return true;
}

// Setting the current mode again leaves an open composition untouched. A real change ends it
// first, with the letters as typed.
std::optional<std::string> LocalInputSession::setMode(InputMode mode) {
    if (mode == mode_) {
        return std::nullopt;
    }
    auto text = commitRawAndReset();
    mode_ = mode;
    return text;
}

std::pair<InputMode, std::optional<std::string>> LocalInputSession::toggleMode() {
    auto text = commitRawAndReset();
    mode_ = mode_ == InputMode::chinese ? InputMode::english : InputMode::chinese;
    return {mode_, std::move(text)};
}

IMESessionAction LocalInputSession::handleKey(const IMEKeyInput& key, bool capsLock) {
    using Kind = IMEKeyInput::Kind;
    // Tested before the mode, so a shortcut ends the composition with the best candidate even
    // under Caps Lock.
    if (key.kind == Kind::modifierShortcut) {
        auto text = commitBestAndReset();
        return text ? IMESessionAction::commitAndPassthrough(std::move(*text)) : IMESessionAction::notHandled();
    }
    // Mode changes commit first, so a composition met here comes from Caps Lock turned on while
    // typing.
    if (mode_ == InputMode::english || capsLock) {
        if (auto text = commitRawAndReset()) {
            return IMESessionAction::commitAndPassthrough(std::move(*text));
        }
        if (key.kind == Kind::character && isASCIIDigit(key.character)) {
            punctuationMapper_.noteCommittedText(key.character);
        }
        return IMESessionAction::notHandled();
    }

    if (key.kind == Kind::character) {
        return handleChineseCharacter(key.character, key.shift);
    }
    // Without a composition these keys belong to the application; a space is still noted, since it
    // becomes text there.
    if (!isComposing()) {
        if (key.kind == Kind::space) {
            punctuationMapper_.noteCommittedText(" ");
        }
        return IMESessionAction::notHandled();
    }
    const int count = static_cast<int>(currentResult_.candidates.size());
    switch (key.kind) {
        case Kind::space:
            if (count == 0) {
                // Only chosen text is left: insert it with the letters as typed, and the space goes on.
                return IMESessionAction::commitAndPassthrough(commitRawAndReset().value_or(""));
            }
            return selectCandidate(selectedIndex_);
        case Kind::enter:
            return IMESessionAction::commit(commitRawAndReset().value_or(""));
        // Letters go first, then chosen text, one whole grapheme at a time. With 你 chosen and "h"
        // left, the first backspace leaves 你 in the preedit and the second clears it.
        case Kind::backspace:
            if (!rawBuffer_.empty()) {
                unicode::dropLastGrapheme(rawBuffer_);
            } else {
                unicode::dropLastGrapheme(committedPrefix_);
            }
            if (isComposing()) {
                reconvert();
                return IMESessionAction::updatePreedit(makePreeditState());
            }
            reset();
            return IMESessionAction::clearPreedit();
        case Kind::escape:
            cancelAndReset();
            return IMESessionAction::clearPreedit();
        case Kind::tab:
            return IMESessionAction::commitAndPassthrough(commitRawAndReset().value_or(""));
        case Kind::arrowLeft:
        case Kind::arrowUp:
            if (count > 0) {
                // Adding count before the modulo keeps the value from going negative: from 0 of
                // 12, (0 + 11) % 12 = 11, the last entry.
                selectedIndex_ = (selectedIndex_ + count - 1) % count;
            }
            return IMESessionAction::updatePreedit(makePreeditState());
        case Kind::arrowRight:
        case Kind::arrowDown:
            if (count > 0) {
                selectedIndex_ = (selectedIndex_ + 1) % count;
            }
            return IMESessionAction::updatePreedit(makePreeditState());
        case Kind::pageUp:
            return movePage(-1);
        case Kind::pageDown:
            return movePage(+1);
        case Kind::character:
        case Kind::modifierShortcut:
            break;
    }
    return IMESessionAction::notHandled();
}

// The key is noted after the committed text, matching the order in which both reach the
// application.
IMESessionAction LocalInputSession::commitBestThenNote(const std::string& c) {
    auto text = commitBestAndReset();
    punctuationMapper_.noteCommittedText(c);
    return text ? IMESessionAction::commitAndPassthrough(std::move(*text)) : IMESessionAction::notHandled();
}

// The order of tests matters: while composing, apostrophe, minus, equals and the digits 1 to 9 act
// as commands and must be caught before the punctuation mapping. Without a composition they fall
// through to it or to the application.
IMESessionAction LocalInputSession::handleChineseCharacter(const std::string& c, bool shift) {
    if (!shift && isLowerASCIILetter(c)) {
        rawBuffer_ += c;
        reconvert();
        return IMESessionAction::updatePreedit(makePreeditState());
    }
    if (!shift && !isUpperASCIILetter(c)) {
        const bool composing = isComposing();
        if (c == "'" && composing) {
            // A separator is added only after a letter; a leading or doubled one is swallowed and
            // the preedit stays as it was.
            if (!rawBuffer_.empty() && rawBuffer_.back() != '\'') {
                rawBuffer_ += c;
                reconvert();
            }
            return IMESessionAction::updatePreedit(makePreeditState());
        }
        if (c == "-" && composing) {
            return movePage(-1);
        }
        if (c == "=" && composing) {
            return movePage(+1);
        }
        if (composing) {
            if (const auto value = unicode::wholeNumberValue(c); value && *value >= 1 && *value <= 9) {
                // Digits count from the start of the highlighted page: with 5 per page and index
                // 7, the digit 3 gives 5 * 1 + 3 - 1 = 7. A digit past the end of the list is
                // swallowed.
                const int index = pageSize_ * (selectedIndex_ / pageSize_) + static_cast<int>(*value) - 1;
                if (index < static_cast<int>(currentResult_.candidates.size())) {
                    return selectCandidate(index);
                }
                return IMESessionAction::updatePreedit(makePreeditState());
            }
        }
        if (isASCIIDigit(c) || !PunctuationMapper::isMappedPunctuation(c)) {
            return commitBestThenNote(c);
        }
        if (composing) {
            // Committing comes before mapping, so the mapper already knows the text that stands in
            // front of the mark. Both then leave in one commit, in order.
            std::string best = commitBestAndReset().value_or("");
            if (auto mapped = punctuationMapper_.map(c, chinesePunctuationEnabled_)) {
                return IMESessionAction::commit(best + *mapped);
            }
            return IMESessionAction::commitAndPassthrough(std::move(best));
        }
        if (auto mapped = punctuationMapper_.map(c, chinesePunctuationEnabled_)) {
            return IMESessionAction::commit(std::move(*mapped));
        }
        return IMESessionAction::notHandled();
    }
    // Only capitals and shifted characters get here. They end a composition with the letters as
    // typed, and the key follows unmapped: "ni" then "A" inserts "ni" and passes the A on.
    if (isComposing()) {
        return IMESessionAction::commitAndPassthrough(commitRawAndReset().value_or(""));
    }
    if (auto mapped = punctuationMapper_.map(c, chinesePunctuationEnabled_)) {
        return IMESessionAction::commit(std::move(*mapped));
    }
    punctuationMapper_.noteCommittedText(c);
    return IMESessionAction::notHandled();
}

// Highlights the first entry of the new page and stops at both ends. With 12 candidates, 5 per
// page and index 7, +1 gives page 2 and index 10; another +1 stays there.
IMESessionAction LocalInputSession::movePage(int delta) {
    if (!currentResult_.candidates.empty()) {
        const auto state = makePreeditState();
        const int lastPage = state.totalPages() - 1;
        const int page = std::max(std::min(state.currentPageIndex() + delta, lastPage), 0);
        selectedIndex_ = page * pageSize_;
    }
    return IMESessionAction::updatePreedit(makePreeditState());
}

// Takes an index into the whole list, not the page. A candidate may cover only part of the
// letters: choosing 你 with 2 letters consumed from "nihao" keeps 你 as prefix and converts "hao"
// again.
IMESessionAction LocalInputSession::selectCandidate(int globalIndex) {
    if (!isComposing() || globalIndex < 0 || globalIndex >= static_cast<int>(currentResult_.candidates.size())) {
        return IMESessionAction::notHandled();
    }
    const PinyinCandidate candidate = currentResult_.candidates[static_cast<std::size_t>(globalIndex)];
    // Raw fallbacks and candidates without a key are not learned.
    if (!candidate.isRawFallback && !candidate.pinyinKey.empty()) {
        engine_->userFrequencyStore().recordSelection(candidate.pinyinKey, candidate.text);
    }
    committedPrefix_ += candidate.text;
    // At least one byte is dropped, so each choice makes progress, and never more than the buffer
    // holds.
    const auto drop = std::min<std::size_t>(static_cast<std::size_t>(std::max(candidate.consumedInputLength, 1)),
                                            rawBuffer_.size());
    rawBuffer_.erase(0, drop);
    // Removes separators left in front: "ni'hao" less 2 bytes is "'hao", then "hao". If only
    // separators remain, the search returns npos and the buffer is emptied.
    rawBuffer_.erase(0, rawBuffer_.find_first_not_of('\''));
    if (!rawBuffer_.empty()) {
        reconvert();
        return IMESessionAction::updatePreedit(makePreeditState());
    }
    std::string text = committedPrefix_;
    reset();
    punctuationMapper_.noteCommittedText(text);
    return IMESessionAction::commit(std::move(text));
}

}  // namespace fennow

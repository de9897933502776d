#pragma once

// What the coordinator's source files share and nobody else sees: the private types behind the
// class's forward declarations, and the small helpers more than one of its files uses.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Companion/LoopAsync.h"
#include "Companion/MacFennowCoordinator.h"
#include "FennowProtocol/MediaTransferAssembler.h"
#include "FennowTransport/EncryptedFennowChannel.h"
#include "FennowTransport/UnixSocketIPCServer.h"

namespace fennow {

namespace coordinator_detail {

// What is true on this desktop when the phone's input is held back (error code "secure_input").
inline constexpr const char* secureInputMessage =
    "Secure Input is on: a password or PIN field has the focus, or the screen is locked";

// Sent to a phone whose session a newer connection replaced, right before its channel closes.
inline constexpr const char* replacedSessionMessage = "Another phone connection to this computer replaced this one";
inline constexpr const char* clipboardNotSavedMessage =
    "The clipboard's content could not be saved for putting it back: nothing was pasted";

inline std::optional<std::string> systemHostName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
    return std::string(buffer);
}

inline HostContextUpdatePayload hostContextPayload(const MacHostSnapshot& s) {
    return {s.frontmostBundleID, s.frontmostAppName, s.isTerminal, s.secureInputEnabled, s.imeActive};
}

inline ErrorPayload secureInputError() { return {FennowErrorCode::secureInput, secureInputMessage, true}; }

/// A key or a paste the desktop could not perform (no X display, no way to post keys, no input method for a
/// Return): the phone hears it, as it hears a refusal.
inline ErrorPayload notPerformedError(std::string message) {
    return {FennowErrorCode::internalError, std::move(message), true};
}

}  // namespace coordinator_detail

// MARK: - Private types

struct MacFennowCoordinator::Session {
    std::uint64_t token = 0;
    std::string deviceID;
    std::string displayName;
    TransportMode transport = TransportMode::lan;
    std::shared_ptr<EncryptedFennowChannel> channel;
    std::stop_source stop;
    // The utterance for which the phone was last told that no input method can take text.
    std::optional<std::uint64_t> noInputMethodReportedFor;
    // The utterance whose text last waited for an input method to report a field: its later revisions go
    // straight to the connected input method, which holds them until a field takes focus.
    std::optional<std::uint64_t> waitedForFieldFor;
    // The utterance for which the phone was last told that its text is too long to be typed.
    std::optional<std::uint64_t> textTooLongReportedFor;
    // An utterance the input method committed on its side (a key, a reset). The phone may have sent
    // newer text of it before it heard so; what that text adds is owed to the field and typed once
    // an input method is in a field.
    struct LostMarkedText {
        std::uint64_t utteranceID = 0;
        std::string committedText;  // what the desktop side has committed of it, the owed rest included
        std::string owedText;       // not yet typed
        bool deadlineArmed = false;  // the phone is told if the owed text is still owed after a limit
    };
    std::optional<LostMarkedText> lostMarkedText;
    // The phone's last commit sent to the input method: one that crossed the input method's own commit of
    // that utterance is ignored there, and what it adds is owed.
    struct SentCommit {
        std::uint64_t utteranceID = 0;
        std::string text;
        bool appendNewline = false;
    };
    std::optional<SentCommit> lastSentCommit;
    // An utterance whose live text left the desktop with the input method that showed it (uncommitted):
    // shown again when an input method reports a field.
    std::optional<std::uint64_t> liveTextToShowAgain;
};

struct MacFennowCoordinator::Transfer {
    std::shared_ptr<MediaTransferAssembler> assembler;
    std::string shortID;
    // Where its bytes go until they are verified (deleted when the program stops mid-transfer).
    std::filesystem::path partialURL;
    // What the begin announced and what is written so far (counted on the loop after each chunk):
    // an open transfer claims its whole size against the cache limit and its unwritten rest
    // against the free space.
    std::uint64_t announcedBytes = 0;
    std::uint64_t writtenBytes = 0;
    // When its last chunk (or its begin) was handled, and whether a chunk is being written now: a
    // transfer idle past the limit is closed.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    bool writing = false;
};

struct MacFennowCoordinator::InputMethodPeer {
    enum class Focus { unknown, active, inactive };
    std::shared_ptr<UnixSocketPeerConnection> connection;
    std::stop_source stop;
    Focus focus = Focus::unknown;
    // Its field takes a password or PIN (as it reported on its last activation).
    bool secureField = false;
    // The phone's live text this input method was last given while active: the text an input method
    // that goes away takes from its field.
    struct Shown {
        std::uint64_t utteranceID = 0;
        std::string text;
    };
    std::optional<Shown> shown;
    // What of it got through: the broadcasts queued to this input method are numbered (`queued`),
    // its writer sets `written` to the number of each one that went out whole, and `shownAfter`
    // keeps `shown` as it stood after each broadcast, oldest first, from the last one known written
    // on (so no more than the writes in flight). A write to an input method that is dying fails, and what it failed to
    // carry never reached the field.
    std::uint64_t queued = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> written = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::deque<std::pair<std::uint64_t, std::optional<Shown>>> shownAfter{{0, std::nullopt}};

    // `shown` as of the last broadcast written to it.
    std::optional<Shown> writtenShown() const {
        const std::uint64_t done = written->load();
        std::optional<Shown> state;
        for (const auto& [number, after] : shownAfter) {
            if (number > done) break;
            state = after;
        }
        return state;
    }
    // The input method has handed its text over (or never shows it): nothing of it is marked.
    void forgetShown() {
        shown.reset();
        shownAfter = {{0, std::nullopt}};
    }
};

class MacFennowCoordinator::TaskGroup : public LoopSleepGroup {};

}  // namespace fennow

#pragma once
// One step of what fennow-phone does once its session is up, from a command-line option or a
// script line. Script lines are "<command> [argument]"; the argument is the rest of the line,
// taken verbatim after one space. Blank lines and lines starting with "#" are skipped.
//
//   dictate TEXT        grow the editor by TEXT word by word (or char by char) at the rate, then commit
//   preedit TEXT        set the editor to TEXT (a correction when it changes earlier words; empty clears)
//   commit [newline]    commit the open utterance (after silence, or as a line ending with a line feed)
//   key NAME [repeat]   send a key: return backspace tab escape up down left right paste undo
//   clipboard TEXT      push TEXT to the companion's clipboard
//   heartbeat           send a heartbeat stamped with the wall clock in milliseconds (the companion
//                       sends it back unchanged)
//   file PATH           send a file (media transfer)
//   abandon-file PATH   start sending a file and give up after its first chunk, as a phone whose
//                       user cancelled the send does (no media end follows)
//   sleep MS            wait, printing what arrives (the silence commit may fire meanwhile)
//   wait-ack [MS]       wait for the acknowledgement of the last file sent (default 10000 ms)

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FennowProtocol/FennowMessage.h"

namespace fennow::phone {

struct PhoneCommand {
    enum class Kind { dictate, preedit, commit, key, clipboard, heartbeat, file, abandonFile, sleep, waitAck };

    Kind kind = Kind::sleep;
    std::string text;  // dictate, preedit, clipboard: the text; file, abandon-file: the path
    FennowKeyCode key = FennowKeyCode::return_;
    bool repeat = false;   // key: an auto-repeated press
    bool newline = false;  // commit: as a line ending with a line feed
    std::chrono::milliseconds duration{0};  // sleep: the time; wait-ack: the limit

    bool operator==(const PhoneCommand&) const = default;
};

/// A command that does not parse; what() says why.
struct PhoneCommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds defaultWaitAckLimit{10'000};

/// Builds a command from its name and argument (the argument is empty when there is none).
/// Throws PhoneCommandError.
PhoneCommand makePhoneCommand(std::string_view name, std::string_view argument);

/// Parses one script line (a trailing carriage return is ignored); nullopt for a blank or comment
/// line. Throws PhoneCommandError.
std::optional<PhoneCommand> parseScriptLine(std::string_view line);

}  // namespace fennow::phone

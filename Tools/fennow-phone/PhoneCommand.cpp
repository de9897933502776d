/*
 * Turns a command name and its argument text into a PhoneCommand, throwing PhoneCommandError for
 * what does not fit. parseScriptLine trims a script line, splits it at the first space and hands
 * both halves to makePhoneCommand, which alone checks the names and their arguments. Nothing is
 * kept between calls, and the result owns copies of its text, so the views passed in need not
 * outlive the call.
 */
#include "PhoneCommand.h"

#include <charconv>

namespace fennow::phone {

namespace {

std::chrono::milliseconds parseMilliseconds(std::string_view name, std::string_view text) {
    long long value = 0;
    // from_chars skips no blanks and takes no plus sign, and it reports a value too large for long
    // long as an error. The check of `end` makes the number fill the whole text: "10s" stops at
    // the "s" and is refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
        throw PhoneCommandError(std::string(name) + ": expected a number of milliseconds, got \"" + std::string(text) +
                                "\"");
    }
    return std::chrono::milliseconds(value);
}

}  // namespace

PhoneCommand makePhoneCommand(std::string_view name, std::string_view argument) {
    PhoneCommand command;
    if (name == "dictate" || name == "preedit" || name == "clipboard") {
        command.kind = name == "dictate"   ? PhoneCommand::Kind::dictate
                       : name == "preedit" ? PhoneCommand::Kind::preedit
                                           : PhoneCommand::Kind::clipboard;
        // An empty preedit is valid, because it clears the editor; dictate and clipboard need
        // text.
        if (argument.empty() && command.kind != PhoneCommand::Kind::preedit) {
            throw PhoneCommandError(std::string(name) + ": text missing");
        }
        command.text = argument;
    } else if (name == "commit") {
        command.kind = PhoneCommand::Kind::commit;
        if (argument == "newline") {
            command.newline = true;
        } else if (!argument.empty()) {
            throw PhoneCommandError("commit: expected nothing or \"newline\", got \"" + std::string(argument) + "\"");
        }
    } else if (name == "key") {
        command.kind = PhoneCommand::Kind::key;
        std::string_view keyName = argument;
        // "return repeat" splits into "return" and "repeat". The rest must match exactly, so a
        // second space between them or a trailing one is an error.
        if (const auto space = argument.find(' '); space != std::string_view::npos) {
            keyName = argument.substr(0, space);
            if (argument.substr(space + 1) != "repeat") {
                throw PhoneCommandError("key: expected NAME [repeat], got \"" + std::string(argument) + "\"");
            }
            command.repeat = true;
        }
        const auto key = fromString<FennowKeyCode>(keyName);
        if (!key) throw PhoneCommandError("key: unknown key \"" + std::string(keyName) + "\"");
        command.key = *key;
    } else if (name == "file" || name == "abandon-file") {
        command.kind = name == "file" ? PhoneCommand::Kind::file : PhoneCommand::Kind::abandonFile;
        if (argument.empty()) throw PhoneCommandError(std::string(name) + ": path missing");
        command.text = argument;
    } else if (name == "heartbeat") {
        command.kind = PhoneCommand::Kind::heartbeat;
        if (!argument.empty()) throw PhoneCommandError("heartbeat: expected nothing, got \"" + std::string(argument) + "\"");
    } else if (name == "sleep") {
        command.kind = PhoneCommand::Kind::sleep;
        command.duration = parseMilliseconds(name, argument);
    } else if (name == "wait-ack") {
        command.kind = PhoneCommand::Kind::waitAck;
        command.duration = argument.empty() ? defaultWaitAckLimit : parseMilliseconds(name, argument);
    } else {
        throw PhoneCommandError("unknown command \"" + std::string(name) + "\"");
    }
    return command;
}

std::optional<PhoneCommand> parseScriptLine(std::string_view line) {
    // Removed before the blank test, so that an empty line with a carriage return still counts as
    // blank.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') return std::nullopt;
    line.remove_prefix(first);
    // Only the first space separates: "dictate  hi" gives the argument " hi". A tab does not, so
    // "sleep\t5" is looked up as one unknown name.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return makePhoneCommand(line, {});
    return makePhoneCommand(line.substr(0, space), line.substr(space + 1));
}

}  // namespace fennow::phone

#pragma once
// The 16-bit message-type codes of the frame header.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "FennowProtocol/EnumStrings.h"

namespace fennow {

enum class MessageType : std::uint16_t {
    hello = 0x0001,
    pairRequest = 0x0002,
    pairAck = 0x0003,
    authChallenge = 0x0004,
    authOk = 0x0005,
    heartbeat = 0x0006,
    hostContextUpdate = 0x0010,
    textPreeditUpdate = 0x0020,
    textCommit = 0x0021,
    utteranceCommitted = 0x0022,
    keyEvent = 0x0023,
    mediaBegin = 0x0030,
    mediaChunk = 0x0031,
    mediaEnd = 0x0032,
    mediaAck = 0x0033,
    clipboardPush = 0x0034,
    error = 0x00FF,
};

/// Case names (for logs and test output; the wire carries the numeric code).
template <>
struct EnumStrings<MessageType> {
    static constexpr std::array<std::pair<MessageType, std::string_view>, 17> table{{
        {MessageType::hello, "hello"},
        {MessageType::pairRequest, "pairRequest"},
        {MessageType::pairAck, "pairAck"},
        {MessageType::authChallenge, "authChallenge"},
        {MessageType::authOk, "authOk"},
        {MessageType::heartbeat, "heartbeat"},
        {MessageType::hostContextUpdate, "hostContextUpdate"},
        {MessageType::textPreeditUpdate, "textPreeditUpdate"},
        {MessageType::textCommit, "textCommit"},
        {MessageType::utteranceCommitted, "utteranceCommitted"},
        {MessageType::keyEvent, "keyEvent"},
        {MessageType::mediaBegin, "mediaBegin"},
        {MessageType::mediaChunk, "mediaChunk"},
        {MessageType::mediaEnd, "mediaEnd"},
        {MessageType::mediaAck, "mediaAck"},
        {MessageType::clipboardPush, "clipboardPush"},
        {MessageType::error, "error"},
    }};
};

/// Every message type, in case order.
inline constexpr std::array<MessageType, 17> allMessageTypes = allCases<MessageType>();

/// The type code written on the wire.
constexpr std::uint16_t rawValue(MessageType type) { return static_cast<std::uint16_t>(type); }

/// The message type with this code; none for a code no case has.
constexpr std::optional<MessageType> messageTypeFromRawValue(std::uint16_t code) {
    for (MessageType type : allMessageTypes) {
        if (rawValue(type) == code) return type;
    }
    return std::nullopt;
}

}  // namespace fennow

#pragma once
// One frame of the peer protocol: header fields and payload.

#include <cstdint>

#include "FennowProtocol/Bytes.h"
#include "FennowProtocol/FennowConstants.h"
#include "FennowProtocol/FrameFlags.h"
#include "FennowProtocol/MessageType.h"

namespace fennow {

struct FennowFrame {
    std::uint8_t version = FennowConstants::protocolVersion;
    FrameFlags flags{};
    MessageType messageType = MessageType::hello;
    std::uint32_t streamID = 0;
    Bytes payload;

    bool operator==(const FennowFrame&) const = default;
};

}  // namespace fennow

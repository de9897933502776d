#pragma once
// One frame of the peer protocol: header fields and payload.

#include <cstddef>
#include <cstdint>

#include "FennowConcurrency/AsyncStream.h"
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

// A peer's frames wait in the transport's frame stream until the session handshake, and later the
// session's channel, reads them. Before the peer is authenticated that queue takes at most 16
// unread frames and 2 MiB of unread payload (two largest frames); a genuine phone has at most
// three handshake frames of a few hundred bytes outstanding. Past that the stream overflows and ends
// (and the transport closes), so a peer that floods before authenticating costs a bounded amount
// of memory. The handshake lifts the bound once the peer has proven itself, and creating the
// session's channel lifts it too; the channel then sets a read-ahead instead (a few frames), so a
// transport stops reading while the session's reader is behind rather than cutting the peer off.
template <>
struct AsyncStreamDefaultBound<FennowFrame> {
    static constexpr AsyncStreamBound bound{16, 2 * FennowConstants::maxPayloadLength};
    static std::size_t cost(const FennowFrame& frame) { return frame.payload.size(); }
};

}  // namespace fennow

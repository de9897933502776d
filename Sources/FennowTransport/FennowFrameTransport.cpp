/*
 * Builds transport errors through factories that fix each kind's what() text, and reduces sending
 * a message to sending one encoded frame.
 */
#include "FennowTransport/FennowFrameTransport.h"

#include <utility>

namespace fennow {

FennowTransportError::FennowTransportError(Kind kind, std::string detail, std::string description)
    : kind_(kind), detail_(std::move(detail)), description_(std::move(description)) {}

FennowTransportError FennowTransportError::connectionFailed(std::string text) {
    // Copied before the next line moves from text, so detail() and what() both keep the full
    // wording.
    std::string description = text;
    return FennowTransportError(Kind::connectionFailed, std::move(text), std::move(description));
}

FennowTransportError FennowTransportError::connectionClosed() {
    return FennowTransportError(Kind::connectionClosed, {}, "Connection was closed before handshake completed.");
}

FennowTransportError FennowTransportError::invalidEndpoint() {
    return FennowTransportError(Kind::invalidEndpoint, {}, "Invalid Mac host address or port.");
}

void FennowFrameTransport::send(const FennowMessage& message, std::uint32_t streamID, FrameFlags flags) {
    const FennowFrame frame = message.encodeFrame(streamID, flags);
    // The FennowFrame argument selects the pure virtual overload, so the carrier's own send runs.
    send(frame);
}

}  // namespace fennow

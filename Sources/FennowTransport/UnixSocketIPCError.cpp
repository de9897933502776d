/*
 * Turns an error's kind into its text without allocating, so nothing here can throw.
 */
#include "FennowTransport/UnixSocketIPCError.h"

namespace fennow {

const char* UnixSocketIPCError::what() const noexcept {
    switch (kind_) {
        case Kind::socketError:
            // Points into message_, so it is valid only while this error object lives.
            return message_.c_str();
        case Kind::unauthorizedPeer:
            return "unauthorizedPeer";
        case Kind::disconnected:
            return "disconnected";
        case Kind::inUse:
            return "inUse";
    }
    return "";
}

}  // namespace fennow

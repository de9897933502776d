/*
 * Names the machine and recognises our own input sources by identifier, keeping no state between
 * calls.
 */
#include "Companion/HostServices.h"

#include <unistd.h>

#include "FennowProtocol/FennowConstants.h"

namespace fennow {

std::string thisMachineName() {
    char buffer[256] = {};
    // The last byte is held back so a name that fills the buffer still ends in a zero.
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "Linux";
    return buffer;
}

bool isFennowInputSourceID(std::string_view id) {
    const std::string_view bundle = FennowConstants::macIMBundleID;
    if (id == bundle || id == FennowConstants::macIMModeID) return true;
    // Requiring the full stop keeps out mere prefixes: for "a.b", "a.b.c" matches but "a.bc" does
    // not.
    return id.size() > bundle.size() && id.substr(0, bundle.size()) == bundle && id[bundle.size()] == '.';
}

}  // namespace fennow

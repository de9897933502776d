#include "Companion/HostServices.h"

#include "FennowProtocol/FennowConstants.h"

namespace fennow {

bool isFennowInputSourceID(std::string_view id) {
    const std::string_view bundle = FennowConstants::macIMBundleID;
    if (id == bundle || id == FennowConstants::macIMModeID) return true;
    return id.size() > bundle.size() && id.substr(0, bundle.size()) == bundle && id[bundle.size()] == '.';
}

}  // namespace fennow

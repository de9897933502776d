/*
 * Builds the NWParameters of a TLS link in two steps: baseParameters fills in the versions, cipher
 * suites and TCP options, and the two makeTLSParameters overloads then append the pre-shared keys.
 * An empty material list leaves the key table empty.
 */
#include "FennowTransport/NWTLSHelper.h"

#include <algorithm>

namespace fennow {

NWParameters NWTLSHelper::baseParameters(bool includePeerToPeer) {
    NWParameters parameters;
    parameters.minimumTLSProtocolVersion = 0x0303;  // TLS 1.2
    parameters.maximumTLSProtocolVersion = 0x0304;  // TLS 1.3
    parameters.tlsCipherSuites.assign(pskCipherSuiteRawValues.begin(), pskCipherSuiteRawValues.end());
    parameters.noDelay = true;
    parameters.includePeerToPeer = includePeerToPeer;
    return parameters;
}

NWParameters NWTLSHelper::makeTLSParameters(const TLSPSKMaterial& pskMaterial, bool includePeerToPeer) {
    NWParameters parameters = baseParameters(includePeerToPeer);
    parameters.preSharedKeys.push_back({pskMaterial.keyData, pskMaterial.identityData});
    return parameters;
}

NWParameters NWTLSHelper::makeTLSParameters(const std::vector<TLSPSKMaterial>& pskMaterials, bool includePeerToPeer,
                                            bool includeLegacyRawIdentities) {
    NWParameters parameters = baseParameters(includePeerToPeer);
    for (const auto& material : pskMaterials) {
        parameters.preSharedKeys.push_back({material.keyData, material.identityData});
        const auto& raw = material.legacyRawIdentityData;
        // A raw identity is one more entry for the same key. With the flag set and two materials A
        // and B, where B's raw identity holds a zero byte, the table is A, raw A, B.
        if (includeLegacyRawIdentities && !raw.empty() && std::find(raw.begin(), raw.end(), 0) == raw.end()) {
            parameters.preSharedKeys.push_back({material.keyData, raw});
        }
    }
    return parameters;
}

}  // namespace fennow

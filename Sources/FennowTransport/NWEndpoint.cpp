/*
 * Builds error values from an errno, an OpenSSL code or a resolver code, each paired with the text
 * that localizedDescription() hands back.
 */
#include "FennowTransport/NWEndpoint.h"

#include <cstring>

namespace fennow {

NWError NWError::posix(int errorNumber) {
    char buffer[256] = {};
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);  // GNU form: returns the text
    return NWError{Domain::posix, errorNumber, text != nullptr ? std::string(text) : std::to_string(errorNumber)};
}

NWError NWError::tls(unsigned long openSSLCode, std::string reason) {
    // The mask keeps the low 31 bits, so the stored int is never negative.
    return NWError{Domain::tls, static_cast<int>(openSSLCode & 0x7FFFFFFF), std::move(reason)};
}

NWError NWError::dns(int code, std::string reason) { return NWError{Domain::dns, code, std::move(reason)}; }

}  // namespace fennow

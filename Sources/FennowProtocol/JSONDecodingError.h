#pragma once
// The error of every strict JSON reader in the protocol (peer payloads, IPC bodies, records).

#include <stdexcept>
#include <string>

namespace fennow {

/// A JSON text or value that does not decode: not JSON, not an object, a missing or null required
/// key, a wrong JSON type, a number outside its field's width, or an unknown enumeration string.
class JSONDecodingError : public std::runtime_error {
public:
    explicit JSONDecodingError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace fennow

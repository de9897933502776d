#pragma once
// The exit codes of fennow-phone. Each failure class has its own code so a test or a script can
// tell a refused pairing from an unreachable companion without reading stderr.

#include <string>

namespace fennow::phone {

enum class PhoneExitCode : int {
    success = 0,
    internalError = 1,         // anything unexpected (the message is on stderr)
    usage = 2,                 // bad options or a malformed script line
    identityFile = 3,          // the identity file cannot be read, decoded or written
    notPaired = 4,             // no pairing URI given and the identity file names no companion
    invalidPairingURI = 5,     // the pairing URI does not parse, or it has expired
    connectionFailed = 6,      // no companion found, refused, TLS failed (wrong key) or timed out
    pairingRefused = 7,        // the companion refused the pairing or the handshake failed while pairing
    authenticationFailed = 8,  // the companion did not accept this phone as a known one
    connectionLost = 9,        // the session ended while commands were still running
    waitTimedOut = 10,         // wait-ack saw no media acknowledgement in time
    fileTransferFailed = 11,   // a file to send cannot be read or is empty
};

constexpr int toInt(PhoneExitCode code) { return static_cast<int>(code); }

/// Thrown to end the program with a code and a one-line diagnostic.
struct PhoneExit {
    PhoneExitCode code;
    std::string message;
};

}  // namespace fennow::phone

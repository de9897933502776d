#pragma once
// The platform connection under NWFennowConnection: a byte pipe with observable states.
//
// States: setup -> preparing -> ready -> (failed | cancelled), with `waiting(error)` while a
// client cannot get through yet (it retries by itself until cancelled). A cancelled connection
// reports `cancelled` once its thread has let go of the socket. Every handler and completion
// runs on the connection's own serial I/O thread, started by start() and named after the label.
//
// The real implementation is TLS over TCP (NWConnection::make, NWTLSConnection.h); tests of the
// layers above may supply their own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FennowProtocol/Bytes.h"
#include "FennowTransport/NWEndpoint.h"
#include "FennowTransport/NWParameters.h"

namespace fennow {

class DnsSd;

struct NWConnectionState {
    enum class Kind { setup, preparing, waiting, ready, failed, cancelled };
    Kind kind = Kind::setup;
    std::optional<NWError> error;  // for waiting and failed

    bool operator==(const NWConnectionState&) const = default;
};

class NWConnection {
public:
    using StateHandler = std::function<void(const NWConnectionState&)>;
    using PathHandler = std::function<void(const NWPath&)>;
    using SendCompletion = std::function<void(std::optional<NWError>)>;
    using ReceiveCompletion = std::function<void(Bytes content, bool isComplete, std::optional<NWError>)>;

    virtual ~NWConnection() = default;

    /// Where the connection goes (client) or comes from (accepted).
    virtual const NWEndpoint& endpoint() const = 0;

    /// Install before start(); later changes apply to later events.
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    virtual void setPathUpdateHandler(PathHandler handler) = 0;

    /// Starts the connection once; its thread is named after `queueLabel`.
    virtual void start(const std::string& queueLabel) = 0;

    /// Ends the connection (a TLS close_notify when it got that far). Never blocks; idempotent.
    virtual void cancel() = 0;

    /// Ends the connection like cancel(), but only after every send queued so far has been
    /// written, or once `limit` has passed (what is still queued then fails with ECANCELED). From
    /// this call on new sends and receives fail at once, and a connection that is not ready yet
    /// ends at once. Never blocks; a later cancel() ends it at once. The default just cancels.
    virtual void cancelAfterPendingSends(std::chrono::milliseconds limit) {
        (void)limit;
        cancel();
    }

    /// The path taken when the connection became ready; absent before.
    virtual std::optional<NWPath> currentPath() const = 0;

    /// Queues `content` (sent in order, once ready). The completion reports when it was written
    /// whole, or the error that stopped it.
    virtual void send(Bytes content, SendCompletion completion) = 0;

    /// Asks for the next 1 to `maximumLength` bytes. The completion gets them, or an empty buffer
    /// with isComplete at the end of the stream, or an error. One request at a time.
    virtual void receive(std::size_t maximumLength, ReceiveCompletion completion) = 0;

    /// The pre-shared-key identity the TLS handshake used, once known.
    virtual std::optional<Bytes> presharedKeyIdentity() const { return std::nullopt; }

    /// A TLS-over-TCP client connection to `endpoint` with `parameters`. A service endpoint is
    /// resolved through `dnsSd` (DnsSd::system() when null). Throws NWError when the TLS
    /// configuration cannot be built.
    static std::shared_ptr<NWConnection> make(NWEndpoint endpoint, NWParameters parameters,
                                              std::shared_ptr<DnsSd> dnsSd = nullptr);

protected:
    NWConnection() = default;
    NWConnection(const NWConnection&) = delete;
    NWConnection& operator=(const NWConnection&) = delete;
};

}  // namespace fennow

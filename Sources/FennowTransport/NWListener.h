#pragma once
// The platform listener under NWFennowServer: a TCP listening socket whose accepted connections
// speak TLS with the listener's pre-shared keys, optionally advertised through DNS-SD.
//
// One thread per listener: it binds (dual-stack [::] where IPv6 exists, else 0.0.0.0), reports
// `ready` with the port read back from the socket, registers the DNS-SD service with that port,
// then accepts. Accepting only wraps the socket in an NWTLSConnection (not started): the TLS
// handshake runs later on the connection's own thread, so no peer can hold up the accept loop.
// States and the new-connection handler run on the listener's thread; DNS-SD events run on the
// DNS-SD backend's delivery queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <sys/socket.h>

#include "FennowConcurrency/Task.h"
#include "FennowPlatform/DnsSd.h"
#include "FennowTransport/NWConnection.h"
#include "FennowTransport/NWEndpoint.h"
#include "FennowTransport/NWParameters.h"
#include "FennowTransport/NWSocket.h"

namespace fennow {

class NWTLSContext;

struct NWListenerState {
    enum class Kind { setup, waiting, ready, failed, cancelled };
    Kind kind = Kind::setup;
    std::optional<NWError> error;

    bool operator==(const NWListenerState&) const = default;
};

class NWListener : public std::enable_shared_from_this<NWListener> {
public:
    struct Service {
        std::string name;
        std::string type;
        DnsSdTxtRecord txt;
    };

    using StateHandler = std::function<void(const NWListenerState&)>;
    using NewConnectionHandler = std::function<void(std::shared_ptr<NWConnection>)>;
    using ServiceRegistrationHandler = std::function<void(const DnsSdRegistrationEvent&)>;

    /// A listener on `port` (0: the system chooses). Throws NWError when the TLS configuration
    /// cannot be built. Advertising goes through `dnsSd` (DnsSd::system() when null).
    static std::shared_ptr<NWListener> make(NWParameters parameters, std::uint16_t port,
                                            std::shared_ptr<DnsSd> dnsSd = nullptr);
    ~NWListener();

    /// The DNS-SD service to advertise once ready (set before start()).
    void setService(std::optional<Service> service);
    void setStateUpdateHandler(StateHandler handler);
    void setNewConnectionHandler(NewConnectionHandler handler);
    void setServiceRegistrationUpdateHandler(ServiceRegistrationHandler handler);

    /// Starts once; the thread is named after `queueLabel`.
    void start(const std::string& queueLabel);
    /// Stops accepting, withdraws the advertisement, closes the socket; reports `cancelled`.
    void cancel();

    /// The bound port once ready.
    std::optional<std::uint16_t> port() const;
    const std::optional<Service>& service() const { return service_; }

    /// Listener threads that have not finished yet (for diagnostics and tests).
    static std::size_t runningThreadCount();

private:
    NWListener(std::shared_ptr<const NWTLSContext> context, std::uint16_t port, std::shared_ptr<DnsSd> dnsSd);

    void run();
    bool openSocket(NWError& error);
    void acceptPending();
    // Wraps an accepted descriptor and hands it to the new-connection handler. False when that
    // failed (the descriptor and the connection are closed): accepting should pause.
    bool deliverAccepted(int fd, const sockaddr_storage& peer, socklen_t length) noexcept;
    void emitState(NWListenerState state);
    bool isCancelRequested() const;

    const std::shared_ptr<const NWTLSContext> context_;
    const std::uint16_t requestedPort_;
    const std::shared_ptr<DnsSd> dnsSd_;
    std::optional<Service> service_;
    NWWakePipe wake_;
    NWFileDescriptor socket_;  // the I/O thread's

    mutable std::mutex mutex_;
    StateHandler stateHandler_;
    NewConnectionHandler connectionHandler_;
    ServiceRegistrationHandler registrationHandler_;
    std::optional<std::uint16_t> port_;
    bool started_ = false;
    bool cancelRequested_ = false;
    Task task_;
};

}  // namespace fennow

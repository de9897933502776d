#pragma once
// NWConnection over a non-blocking TCP socket with OpenSSL, one I/O thread per connection.
//
// All SSL calls of a connection run on its own thread (OpenSSL objects are not used from two
// threads at once); send() and receive() only queue work and wake that thread through a pipe.
// Client: resolve (getaddrinfo, or DNS-SD for a service endpoint), connect each address in turn,
// TLS handshake; any failure before ready is reported as `waiting(error)` and retried after
// `retryInterval` until cancelled. Accepted: TLS handshake on the given socket; any failure
// before ready is `failed(error)`. After ready: end of stream (close_notify or a bare EOF) is a
// receive with isComplete; any other error is `failed(error)`.
//
// Once ready, OpenSSL writes its records into the connection's own outgoing buffer, and the I/O
// thread hands that buffer to the socket in large writes: it encrypts queued sends until about
// outgoingGatherBytes wait unwritten, writes, and goes on as the socket takes them. A send
// completes once the last byte of its records is in the socket; nothing waits for more sends to
// arrive (a lone small send is written at once).
//
// The thread keeps the connection alive while it runs (until cancel() or a failure); the owner
// cancels a connection it no longer wants, or lets it write what is queued first
// (cancelAfterPendingSends, bounded by a time limit).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "FennowConcurrency/Task.h"
#include "FennowTransport/NWConnection.h"
#include "FennowTransport/NWSocket.h"

struct ssl_st;

namespace fennow {

class NWTLSContext;

class NWTLSConnection final : public NWConnection, public std::enable_shared_from_this<NWTLSConnection> {
public:
    static constexpr std::chrono::milliseconds defaultRetryInterval{1000};
    static constexpr std::chrono::milliseconds serviceResolveTimeout{3000};
    /// How much ciphertext the I/O thread encrypts ahead of the socket before it writes.
    static constexpr std::size_t outgoingGatherBytes = 256 * 1024;

    /// A client connection. Throws NWError when the TLS context cannot be built.
    static std::shared_ptr<NWTLSConnection> makeClient(NWEndpoint endpoint, NWParameters parameters,
                                                       std::shared_ptr<DnsSd> dnsSd,
                                                       std::chrono::milliseconds retryInterval = defaultRetryInterval);
    /// The server side of an accepted socket (ownership of `fd` passes to the connection).
    static std::shared_ptr<NWTLSConnection> makeAccepted(int fd, NWEndpoint remote,
                                                         std::shared_ptr<const NWTLSContext> context);

    ~NWTLSConnection() override;

    const NWEndpoint& endpoint() const override { return endpoint_; }
    void setStateUpdateHandler(StateHandler handler) override;
    void setPathUpdateHandler(PathHandler handler) override;
    // Throws std::system_error when no thread can be made; the connection then stays unstarted.
    void start(const std::string& queueLabel) override;
    void cancel() override;
    void cancelAfterPendingSends(std::chrono::milliseconds limit) override;
    std::optional<NWPath> currentPath() const override;
    void send(Bytes content, SendCompletion completion) override;
    void receive(std::size_t maximumLength, ReceiveCompletion completion) override;
    std::optional<Bytes> presharedKeyIdentity() const override;

    NWConnectionState state() const;

    /// I/O threads of all connections that have not finished yet (for diagnostics and tests).
    static std::size_t runningThreadCount();

private:
    enum class Role { client, accepted };
    enum class Outcome { ok, cancelled, error };

    struct PendingSend {
        Bytes content;  // released once encrypted
        SendCompletion completion;
        std::uint64_t ciphertextEnd = 0;  // once encrypted: where its records end in the byte stream
    };
    enum class FlushResult { done, blocked, failed };
    struct PendingReceive {
        std::size_t maximumLength = 0;
        ReceiveCompletion completion;
    };

    NWTLSConnection(Role role, NWEndpoint endpoint, std::shared_ptr<const NWTLSContext> context,
                    std::shared_ptr<DnsSd> dnsSd, std::chrono::milliseconds retryInterval);

    void run(const std::string& label);
    Outcome establishClient();
    Outcome resolveAndConnect(NWError& error);
    Outcome handshake(NWError& error);
    void dataLoop();
    void endAfterFailure(const NWError& error);
    // cancel() of a connection whose thread never ran: closes the socket and fails what waits.
    void endUnstarted();
    void endCancelled();
    void failPending(const NWError& error);
    void closeSocket();
    // Sends OpenSSL's records to the socket through outgoing_ from here on (after the handshake).
    bool installOutgoingBuffer();
    // Writes what outgoing_ holds until it is empty or the socket is full; `error` on failure.
    FlushResult flushOutgoing(NWError& error);
    // Encrypts queued sends into outgoing_ and writes it; false once the connection failed.
    bool writeQueuedSends(short& events, bool& progressed);
    std::size_t unwrittenOutgoingBytes() const { return outgoing_.size() - outgoingStart_; }

    // True once cancel() or cancelAfterPendingSends() ran: before ready, either ends the attempt.
    bool isCancelRequested() const;
    bool waitForRetry();
    void emitState(NWConnectionState state);
    void wakeUnlessCurrent() const;

    const Role role_;
    const NWEndpoint endpoint_;
    const std::shared_ptr<const NWTLSContext> context_;
    const std::shared_ptr<DnsSd> dnsSd_;
    const std::chrono::milliseconds retryInterval_;
    NWWakePipe wake_;

    // Owned by the I/O thread once started.
    NWFileDescriptor socket_;
    ssl_st* ssl_ = nullptr;
    bool sawEndOfStream_ = false;
    Bytes outgoing_;                   // records from OpenSSL not yet written to the socket...
    std::size_t outgoingStart_ = 0;    // ...from this offset on
    std::uint64_t ciphertextWritten_ = 0;  // bytes of records written to the socket so far
    std::size_t encryptedSends_ = 0;   // the front sends whose records are in outgoing_ or written

    mutable std::mutex mutex_;
    StateHandler stateHandler_;
    PathHandler pathHandler_;
    NWConnectionState state_;
    std::optional<NWPath> path_;
    std::optional<Bytes> identity_;
    std::deque<PendingSend> sends_;
    std::optional<PendingReceive> receive_;
    bool started_ = false;
    bool cancelRequested_ = false;
    bool drainRequested_ = false;  // cancelAfterPendingSends: write what is queued, then end
    std::chrono::steady_clock::time_point drainDeadline_;
    bool terminal_ = false;  // failed or cancelled: no more I/O
    bool endOfStream_ = false;
    std::atomic<std::thread::id> ioThread_{};  // set by the I/O thread itself
    Task task_;
};

}  // namespace fennow

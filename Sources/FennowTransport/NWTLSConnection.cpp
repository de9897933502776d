#include "FennowTransport/NWTLSConnection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "FennowPlatform/DnsSd.h"
#include "FennowTransport/NWTLSContext.h"

namespace fennow {

namespace {

constexpr std::size_t kReadBufferSize = 65'536;
constexpr std::size_t kReadAheadBufferSize = 4 * 16'384 + 4 * 512;  // four full records with their overhead

std::atomic<std::size_t> gRunningThreads{0};

void nameCurrentThread(const std::string& label) {
    // Thread names hold 15 bytes: keep the distinctive end of the label.
    const std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
}

struct AddressList {
    std::vector<sockaddr_storage> addresses;
    std::vector<socklen_t> lengths;
};

// Numeric resolution of one host text and port; false with `error` set when it fails.
bool lookUp(const std::string& host, std::uint16_t port, AddressList& out, NWError& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    if (status != 0) {
        error = status == EAI_SYSTEM ? NWError::posix(errno)
                                     : NWError::dns(status, std::string("DNS error: ") + ::gai_strerror(status));
        return false;
    }
    for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
        sockaddr_storage storage{};
        std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
        out.addresses.push_back(storage);
        out.lengths.push_back(entry->ai_addrlen);
    }
    ::freeaddrinfo(result);
    return true;
}

// A sink BIO that appends what OpenSSL writes to a Bytes buffer (its data pointer): the records
// of many sends then go to the socket in one write instead of one write per 16 KiB record.
int appendToBuffer(BIO* bio, const char* data, int length) {
    if (length <= 0) return 0;
    auto* buffer = static_cast<Bytes*>(BIO_get_data(bio));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    buffer->insert(buffer->end(), bytes, bytes + length);
    return length;
}

long bufferControl(BIO*, int command, long, void*) {
    // Flushing is the I/O thread's business; every other request is unsupported.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int startBuffer(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* appendingBufferMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fennow outgoing buffer");
        if (made != nullptr) {
            BIO_meth_set_write(made, &appendToBuffer);
            BIO_meth_set_ctrl(made, &bufferControl);
            BIO_meth_set_create(made, &startBuffer);
        }
        return made;
    }();
    return method;
}

}  // namespace

// --- construction ------------------------------------------------------------------------------

std::shared_ptr<NWConnection> NWConnection::make(NWEndpoint endpoint, NWParameters parameters,
                                                 std::shared_ptr<DnsSd> dnsSd) {
    return NWTLSConnection::makeClient(std::move(endpoint), std::move(parameters), std::move(dnsSd));
}

std::shared_ptr<NWTLSConnection> NWTLSConnection::makeClient(NWEndpoint endpoint, NWParameters parameters,
                                                             std::shared_ptr<DnsSd> dnsSd,
                                                             std::chrono::milliseconds retryInterval) {
    auto context = std::make_shared<const NWTLSContext>(std::move(parameters), NWTLSContext::Role::client);
    return std::shared_ptr<NWTLSConnection>(
        new NWTLSConnection(Role::client, std::move(endpoint), std::move(context), std::move(dnsSd), retryInterval));
}

std::shared_ptr<NWTLSConnection> NWTLSConnection::makeAccepted(int fd, NWEndpoint remote,
                                                               std::shared_ptr<const NWTLSContext> context) {
    auto connection = std::shared_ptr<NWTLSConnection>(
        new NWTLSConnection(Role::accepted, std::move(remote), std::move(context), nullptr, defaultRetryInterval));
    connection->socket_.reset(fd);
    return connection;
}

NWTLSConnection::NWTLSConnection(Role role, NWEndpoint endpoint, std::shared_ptr<const NWTLSContext> context,
                                 std::shared_ptr<DnsSd> dnsSd, std::chrono::milliseconds retryInterval)
    : role_(role),
      endpoint_(std::move(endpoint)),
      context_(std::move(context)),
      dnsSd_(std::move(dnsSd)),
      retryInterval_(retryInterval) {}

NWTLSConnection::~NWTLSConnection() {
    // Reached only when the I/O thread has let go (or never started): nothing else uses the SSL.
    if (ssl_ != nullptr) SSL_free(ssl_);
}

// --- public operations -------------------------------------------------------------------------

void NWTLSConnection::setStateUpdateHandler(StateHandler handler) {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
}

void NWTLSConnection::setPathUpdateHandler(PathHandler handler) {
    std::lock_guard lock(mutex_);
    pathHandler_ = std::move(handler);
}

void NWTLSConnection::start(const std::string& queueLabel) {
    {
        std::lock_guard lock(mutex_);
        if (started_ || cancelRequested_) return;
        started_ = true;
    }
    ++gRunningThreads;
    try {
        task_ = Task([self = shared_from_this(), queueLabel](std::stop_token) mutable {
            nameCurrentThread(queueLabel);
            // OpenSSL writes with write(2): a peer that went away must give EPIPE here, never a
            // SIGPIPE that ends the process (programs ignore it too; a library must not rely on that).
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            self->ioThread_ = std::this_thread::get_id();
            try {
                self->run(queueLabel);
            } catch (...) {
                // Out of memory or descriptors somewhere below: this connection fails, the program
                // goes on (an exception leaving a thread would end it).
                try {
                    self->endAfterFailure(NWError::posix(ENOMEM));
                } catch (...) {
                }
            }
            self.reset();
            OPENSSL_thread_stop();  // this thread's OpenSSL state (random generators, error queue)
            --gRunningThreads;
        });
    } catch (...) {
        // No thread could be made: the connection stays unstarted, so cancel() closes it at once.
        --gRunningThreads;
        bool cancelled;
        {
            std::lock_guard lock(mutex_);
            started_ = false;
            cancelled = cancelRequested_;
        }
        if (cancelled) endUnstarted();
        throw;
    }
}

void NWTLSConnection::cancel() {
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelRequested_) return;
        cancelRequested_ = true;
        started = started_;
    }
    if (started) {
        wake_.wake();
    } else {
        endUnstarted();
    }
}

void NWTLSConnection::endUnstarted() {
    // Never started: nothing runs, so the socket (of an accepted connection) goes now.
    socket_.reset();
    std::deque<PendingSend> sends;
    std::optional<PendingReceive> receive;
    {
        std::lock_guard lock(mutex_);
        terminal_ = true;
        state_ = {NWConnectionState::Kind::cancelled, std::nullopt};
        sends.swap(sends_);
        receive.swap(receive_);
    }
    const NWError error = NWError::posix(ECANCELED);
    for (auto& pending : sends) pending.completion(error);
    if (receive) receive->completion({}, false, error);
}

void NWTLSConnection::cancelAfterPendingSends(std::chrono::milliseconds limit) {
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelRequested_ || drainRequested_) return;
        started = started_;
        if (started) {
            drainRequested_ = true;
            drainDeadline_ = std::chrono::steady_clock::now() + std::max(limit, std::chrono::milliseconds(0));
        }
    }
    if (started) {
        wake_.wake();  // the I/O thread ends at once before ready, else once the queue is written
    } else {
        cancel();
    }
}

std::optional<NWPath> NWTLSConnection::currentPath() const {
    std::lock_guard lock(mutex_);
    return path_;
}

std::optional<Bytes> NWTLSConnection::presharedKeyIdentity() const {
    std::lock_guard lock(mutex_);
    return identity_;
}

std::size_t NWTLSConnection::runningThreadCount() { return gRunningThreads.load(); }

NWConnectionState NWTLSConnection::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void NWTLSConnection::send(Bytes content, SendCompletion completion) {
    bool wasIdle = false;
    {
        std::lock_guard lock(mutex_);
        if (!terminal_ && !cancelRequested_ && !drainRequested_) {
            wasIdle = sends_.empty();
            sends_.push_back({std::move(content), std::move(completion)});
            completion = nullptr;
        }
    }
    if (completion) {
        completion(NWError::posix(ECANCELED));
        return;
    }
    // With sends already queued the I/O thread is writing, or waiting for the socket to take the
    // front one, and comes to this one by itself.
    if (wasIdle) wakeUnlessCurrent();
}

void NWTLSConnection::receive(std::size_t maximumLength, ReceiveCompletion completion) {
    bool atEnd = false;
    {
        std::lock_guard lock(mutex_);
        if (!terminal_ && !cancelRequested_ && !drainRequested_ && !endOfStream_) {
            receive_ = PendingReceive{maximumLength == 0 ? 1 : maximumLength, std::move(completion)};
            completion = nullptr;
        } else {
            atEnd = endOfStream_ && !terminal_ && !cancelRequested_ && !drainRequested_;
        }
    }
    if (completion) {
        if (atEnd) {
            completion({}, true, std::nullopt);
        } else {
            completion({}, false, NWError::posix(ECANCELED));
        }
        return;
    }
    wakeUnlessCurrent();
}

void NWTLSConnection::wakeUnlessCurrent() const {
    // The I/O thread looks at its queues after every completion; only other threads must wake it.
    if (ioThread_.load() != std::this_thread::get_id()) wake_.wake();
}

bool NWTLSConnection::isCancelRequested() const {
    std::lock_guard lock(mutex_);
    return cancelRequested_ || drainRequested_;
}

void NWTLSConnection::emitState(NWConnectionState state) {
    StateHandler handler;
    {
        std::lock_guard lock(mutex_);
        state_ = state;
        if (state.kind == NWConnectionState::Kind::failed || state.kind == NWConnectionState::Kind::cancelled) {
            terminal_ = true;
        }
        handler = stateHandler_;
    }
    if (handler) handler(state);
}

// --- the I/O thread ----------------------------------------------------------------------------

void NWTLSConnection::run(const std::string&) {
    emitState({NWConnectionState::Kind::preparing, std::nullopt});
    if (role_ == Role::client) {
        if (establishClient() != Outcome::ok) {
            endCancelled();
            return;
        }
    } else {
        NWError error;
        const Outcome outcome = handshake(error);
        if (outcome == Outcome::cancelled) {
            endCancelled();
            return;
        }
        if (outcome == Outcome::error) {
            endAfterFailure(error);
            return;
        }
    }

    if (!installOutgoingBuffer()) {
        endAfterFailure(NWTLSContext::takeError(SSL_ERROR_SSL, 0));
        return;
    }
    const NWPath path = nwPathOfSocket(socket_.get());
    PathHandler pathHandler;
    {
        std::lock_guard lock(mutex_);
        path_ = path;
        identity_ = NWTLSContext::negotiatedIdentity(ssl_);
        pathHandler = pathHandler_;
    }
    if (pathHandler) pathHandler(path);
    emitState({NWConnectionState::Kind::ready, std::nullopt});
    dataLoop();
}

NWTLSConnection::Outcome NWTLSConnection::establishClient() {
    while (true) {
        if (isCancelRequested()) return Outcome::cancelled;
        NWError error;
        Outcome outcome = resolveAndConnect(error);
        if (outcome == Outcome::ok) {
            if (context_->parameters().noDelay) nwSetNoDelay(socket_.get());
            outcome = handshake(error);
            if (outcome == Outcome::ok) return Outcome::ok;
        }
        if (outcome == Outcome::cancelled) return Outcome::cancelled;
        closeSocket();
        emitState({NWConnectionState::Kind::waiting, error});
        if (!waitForRetry()) return Outcome::cancelled;
        emitState({NWConnectionState::Kind::preparing, std::nullopt});
    }
}

NWTLSConnection::Outcome NWTLSConnection::resolveAndConnect(NWError& error) {
    AddressList list;
    if (const auto* hostPort = endpoint_.asHostPort()) {
        if (!lookUp(hostPort->host, hostPort->port, list, error)) return Outcome::error;
    } else if (const auto* service = endpoint_.asService()) {
        auto dnsSd = dnsSd_ ? dnsSd_ : DnsSd::system();
        auto resolved = dnsSd->resolve({service->name, service->type, service->domain}, serviceResolveTimeout);
        if (isCancelRequested()) return Outcome::cancelled;
        if (!resolved || resolved->addresses.empty()) {
            error = NWError::dns(0, "DNS-SD error: service \"" + service->name + "\" not found");
            return Outcome::error;
        }
        for (const auto& address : resolved->addresses) {
            NWError ignored;
            lookUp(address, resolved->port, list, ignored);
        }
        if (list.addresses.empty()) {
            error = NWError::dns(0, "DNS-SD error: service \"" + service->name + "\" has no usable address");
            return Outcome::error;
        }
    }

    error = NWError::posix(ECONNREFUSED);
    for (std::size_t i = 0; i < list.addresses.size(); ++i) {
        if (isCancelRequested()) return Outcome::cancelled;
        const auto& address = list.addresses[i];
        NWFileDescriptor fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!fd.valid()) {
            error = NWError::posix(errno);
            continue;
        }
        int status = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), list.lengths[i]);
        if (status != 0 && errno != EINPROGRESS && errno != EINTR) {
            error = NWError::posix(errno);
            continue;
        }
        if (status != 0) {
            while (true) {
                const NWPollResult polled = nwPoll(fd.get(), POLLOUT, wake_);
                if (polled == NWPollResult::ready) break;
                if (isCancelRequested()) return Outcome::cancelled;
                if (polled == NWPollResult::failed) {
                    error = NWError::posix(errno);
                    break;
                }
            }
            int socketError = 0;
            socklen_t length = sizeof socketError;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) socketError = errno;
            if (socketError != 0) {
                error = NWError::posix(socketError);
                continue;
            }
        }
        socket_ = std::move(fd);
        return Outcome::ok;
    }
    return Outcome::error;
}

NWTLSConnection::Outcome NWTLSConnection::handshake(NWError& error) {
    if (role_ == Role::accepted && context_->parameters().noDelay) nwSetNoDelay(socket_.get());
    if (ssl_ != nullptr) SSL_free(ssl_);
    try {
        ssl_ = context_->newSSL();
    } catch (const NWError& failure) {
        ssl_ = nullptr;
        error = failure;
        return Outcome::error;
    }
    SSL_set_fd(ssl_, socket_.get());
    // Read whole bursts of records per system call instead of one header and one body at a time
    // (what OpenSSL has buffered is always read before the loop polls again).
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kReadAheadBufferSize);
    if (role_ == Role::client) {
        SSL_set_connect_state(ssl_);
    } else {
        SSL_set_accept_state(ssl_);
    }
    while (true) {
        if (isCancelRequested()) return Outcome::cancelled;
        ERR_clear_error();
        errno = 0;
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) return Outcome::ok;
        const int sslError = SSL_get_error(ssl_, result);
        const int savedErrno = errno;
        short events = 0;
        if (sslError == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (sslError == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            error = NWTLSContext::takeError(sslError, savedErrno);
            return Outcome::error;
        }
        if (nwPoll(socket_.get(), events, wake_) == NWPollResult::failed) {
            error = NWError::posix(errno);
            return Outcome::error;
        }
    }
}

void NWTLSConnection::dataLoop() {
    Bytes buffer;
    while (true) {
        bool draining = false;
        bool ending = false;
        std::chrono::steady_clock::time_point deadline;
        {
            std::lock_guard lock(mutex_);
            draining = drainRequested_;
            deadline = drainDeadline_;
            ending = cancelRequested_ ||
                     (draining && (sends_.empty() || std::chrono::steady_clock::now() >= deadline));
        }
        if (ending) {
            // A polite close_notify after what is already encrypted, written as far as the socket
            // takes it now; the socket is closed whatever it says.
            ERR_clear_error();
            SSL_shutdown(ssl_);
            ERR_clear_error();
            NWError ignored;
            flushOutgoing(ignored);
            endCancelled();
            return;
        }
        short events = 0;
        bool progressed = false;

        if (!writeQueuedSends(events, progressed)) return;

        // Reads: only while someone asked for bytes (never while draining: nobody will).
        std::size_t wanted = 0;
        {
            std::lock_guard lock(mutex_);
            if (receive_ && !sawEndOfStream_ && !draining) wanted = receive_->maximumLength;
        }
        if (wanted > 0) {
            // A fresh buffer is handed over whole with the bytes (no copy of what was read).
            if (buffer.size() < wanted) buffer.resize(std::max(wanted, kReadBufferSize));
            ERR_clear_error();
            errno = 0;
            std::size_t got = 0;
            const int result = SSL_read_ex(ssl_, buffer.data(), wanted, &got);
            const int sslError = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
            const int savedErrno = errno;
            // One TLS record holds at most 16 KiB: gather what is already readable into the same
            // delivery (stops at the first record that has not fully arrived).
            while (result == 1 && got < wanted) {
                std::size_t more = 0;
                ERR_clear_error();
                if (SSL_read_ex(ssl_, buffer.data() + got, wanted - got, &more) != 1) {
                    ERR_clear_error();  // the next pass sees the same condition again
                    break;
                }
                got += more;
            }
            if (result == 1 || sslError == SSL_ERROR_ZERO_RETURN) {
                ReceiveCompletion completion;
                {
                    std::lock_guard lock(mutex_);
                    completion = std::move(receive_->completion);
                    receive_.reset();
                    if (result != 1) endOfStream_ = true;
                }
                if (result != 1) sawEndOfStream_ = true;
                if (result == 1) {
                    buffer.resize(got);
                    completion(std::exchange(buffer, Bytes()), false, std::nullopt);
                } else {
                    completion({}, true, std::nullopt);
                }
                progressed = true;
            } else if (sslError == SSL_ERROR_WANT_READ) {
                events |= POLLIN;
            } else if (sslError == SSL_ERROR_WANT_WRITE) {
                events |= POLLOUT;
            } else {
                endAfterFailure(NWTLSContext::takeError(sslError, savedErrno));
                return;
            }
        }

        // Reading may have made OpenSSL answer (a key update, an alert): send that too.
        if (unwrittenOutgoingBytes() > 0 && (events & POLLOUT) == 0) {
            NWError error;
            const FlushResult flushed = flushOutgoing(error);
            if (flushed == FlushResult::failed) {
                endAfterFailure(error);
                return;
            }
            if (flushed == FlushResult::blocked) events |= POLLOUT;
        }

        if (progressed) continue;
        std::optional<std::chrono::milliseconds> timeout;
        if (draining) {
            timeout = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (*timeout < std::chrono::milliseconds(0)) timeout = std::chrono::milliseconds(0);
        }
        if (nwPoll(socket_.get(), events, wake_, timeout) == NWPollResult::failed) {
            endAfterFailure(NWError::posix(errno));
            return;
        }
    }
}

bool NWTLSConnection::installOutgoingBuffer() {
    const BIO_METHOD* method = appendingBufferMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return false;
    BIO_set_data(bio, &outgoing_);
    SSL_set0_wbio(ssl_, bio);  // the socket BIO stays the read side
    return true;
}

NWTLSConnection::FlushResult NWTLSConnection::flushOutgoing(NWError& error) {
    while (outgoingStart_ < outgoing_.size()) {
        const ssize_t n = ::send(socket_.get(), outgoing_.data() + outgoingStart_, outgoing_.size() - outgoingStart_,
                                 MSG_NOSIGNAL);
        if (n > 0) {
            outgoingStart_ += static_cast<std::size_t>(n);
            ciphertextWritten_ += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return FlushResult::blocked;
        error = NWError::posix(n < 0 ? errno : EIO);
        return FlushResult::failed;
    }
    // Keep the buffer for the next round, unless a very large send grew it well past the usual size.
    if (outgoing_.capacity() > 2 * outgoingGatherBytes) {
        Bytes().swap(outgoing_);
    } else {
        outgoing_.clear();
    }
    outgoingStart_ = 0;
    return FlushResult::done;
}

bool NWTLSConnection::writeQueuedSends(short& events, bool& progressed) {
    // Encrypt the queued sends in order until enough waits unwritten. Another thread only ever
    // appends to sends_, so an element stays where it is until this thread removes it.
    while (unwrittenOutgoingBytes() < outgoingGatherBytes) {
        PendingSend* next = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (encryptedSends_ < sends_.size()) next = &sends_[encryptedSends_];
        }
        if (next == nullptr) break;
        if (!next->content.empty()) {
            if (outgoingStart_ > 0 && outgoingStart_ >= unwrittenOutgoingBytes()) {
                outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(outgoingStart_));
                outgoingStart_ = 0;
            }
            ERR_clear_error();
            errno = 0;
            std::size_t written = 0;
            const int result = SSL_write_ex(ssl_, next->content.data(), next->content.size(), &written);
            if (result != 1) {
                const int sslError = SSL_get_error(ssl_, result);
                const int savedErrno = errno;
                if (sslError == SSL_ERROR_WANT_READ) {
                    events |= POLLIN;  // retried with the same buffer
                    break;
                }
                endAfterFailure(NWTLSContext::takeError(sslError, savedErrno));
                return false;
            }
            Bytes().swap(next->content);
        }
        next->ciphertextEnd = ciphertextWritten_ + unwrittenOutgoingBytes();
        ++encryptedSends_;
    }

    NWError error;
    const FlushResult flushed = flushOutgoing(error);
    if (flushed == FlushResult::failed) {
        endAfterFailure(error);
        return false;
    }
    if (flushed == FlushResult::blocked) events |= POLLOUT;

    // Complete, in order, every send whose records are now all in the socket.
    while (encryptedSends_ > 0) {
        SendCompletion completion;
        {
            std::lock_guard lock(mutex_);
            if (sends_.front().ciphertextEnd > ciphertextWritten_) break;
            completion = std::move(sends_.front().completion);
            sends_.pop_front();
        }
        --encryptedSends_;
        if (completion) completion(std::nullopt);
        progressed = true;
    }
    return true;
}

bool NWTLSConnection::waitForRetry() {
    const auto deadline = std::chrono::steady_clock::now() + retryInterval_;
    while (!isCancelRequested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        nwPoll(-1, 0, wake_, left);
    }
    return false;
}

void NWTLSConnection::closeSocket() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    socket_.reset();
}

void NWTLSConnection::failPending(const NWError& error) {
    std::deque<PendingSend> sends;
    std::optional<PendingReceive> receive;
    {
        std::lock_guard lock(mutex_);
        sends.swap(sends_);
        receive.swap(receive_);
    }
    encryptedSends_ = 0;
    for (auto& pending : sends) {
        if (pending.completion) pending.completion(error);
    }
    if (receive && receive->completion) receive->completion({}, false, error);
}

void NWTLSConnection::endAfterFailure(const NWError& error) {
    if (socket_.valid() && unwrittenOutgoingBytes() > 0) {
        NWError ignored;
        flushOutgoing(ignored);  // an alert OpenSSL wrote on the way out, as far as the socket takes it
    }
    closeSocket();
    {
        std::lock_guard lock(mutex_);
        terminal_ = true;  // new sends and receives fail at once from here on
    }
    failPending(error);
    emitState({NWConnectionState::Kind::failed, error});
    // The owner still cancels a failed connection; report that too, then end the thread.
    while (!isCancelRequested()) nwPoll(-1, 0, wake_);
    emitState({NWConnectionState::Kind::cancelled, std::nullopt});
}

void NWTLSConnection::endCancelled() {
    closeSocket();
    {
        std::lock_guard lock(mutex_);
        terminal_ = true;
    }
    failPending(NWError::posix(ECANCELED));
    emitState({NWConnectionState::Kind::cancelled, std::nullopt});
}

}  // namespace fennow

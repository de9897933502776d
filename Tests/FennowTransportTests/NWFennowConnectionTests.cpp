// NWFennowConnection's own rules, driven through a scripted platform connection: the client start
// (time-out messages, terminal waiting errors), frame cutting of received chunks, sending behind
// the window (order, failures of frames already queued, close) and the transport-mode rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "NWTestSupport.h"

namespace fennow {
namespace {

using testing::endsGuarded;
using testing::makeFrame;
using testing::nextGuarded;

// A platform connection whose states and received bytes the test decides.
class ScriptedConnection final : public NWConnection, public std::enable_shared_from_this<ScriptedConnection> {
public:
    explicit ScriptedConnection(NWEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
    // A std::thread that is still joinable when destroyed ends the process, so a script that ran
    // must be joined or detached here. Without a script, or before start(), there is no thread and
    // nothing to do.
    ~ScriptedConnection() override {
        if (!script_.joinable()) return;
        // The script's own thread may drop the last reference (through a handler).
        if (script_.get_id() == std::this_thread::get_id()) {
            // A thread that joins itself gets a std::system_error, and one thrown out of a
            // destructor would terminate the tests.
            script_.detach();
        } else {
            script_.join();
        }
    }

    // Runs on its own thread when the connection is started.
    std::function<void(ScriptedConnection&)> onStart;
    // What currentPath() reports. No test in this file sets it, so the connection under test sees
    // no path.
    std::optional<NWPath> path;

    const NWEndpoint& endpoint() const override { return endpoint_; }
    void setStateUpdateHandler(StateHandler handler) override {
        // The handler may be replaced while a script thread is inside emit(), so both take the
        // mutex.
        std::lock_guard lock(mutex_);
        stateHandler_ = std::move(handler);
    }
    // Path updates are dropped; these tests drive the connection through states, sends and
    // received bytes.
    void setPathUpdateHandler(PathHandler) override {}
    void start(const std::string&) override {
        // Counted even without a script, so a test can check how often the platform connection was
        // started.
        ++starts;
        // The script keeps the connection alive while it runs.
        if (onStart) script_ = std::thread([self = shared_from_this()] { self->onStart(*self); });
    }
    void cancel() override {
        // Every call counts, but only the first one reports the cancelled state. Two cancels give
        // cancels == 2 and one event. The count is raised before the event goes out, so a handler
        // that cancels again does not start a second round.
        if (cancels++ == 0) emit({NWConnectionState::Kind::cancelled, std::nullopt});
    }
    void cancelAfterPendingSends(std::chrono::milliseconds) override {
        // Tells a close that lets queued frames go out from a plain cancel: this raises flushes
        // and cancels, cancel() raises cancels alone. The time limit is ignored and held sends
        // stay held, so the test decides how they end.
        ++flushes;
        cancel();
    }
    std::optional<NWPath> currentPath() const override { return path; }
    void send(Bytes content, SendCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            // Recorded before the outcome is known, so sent lists what was handed over, not what
            // was written. A send after cancel() is in it too.
            sent.push_back(std::move(content));
            if (holdSends) {
                held_.push_back(std::move(completion));
                return;
            }
        }
        // Without holdSends the result comes on the caller's thread before send() returns:
        // ECANCELED once cancelled, otherwise success. The lock is released first because the
        // completion may call back into this object, and std::mutex is not recursive.
        completion(cancels > 0 ? std::optional<NWError>(NWError::posix(ECANCELED)) : std::nullopt);
    }
    // With holdSends, sends wait until the test writes them: completes the oldest `count` held
    // sends with `error` (none: written). Returns how many it completed.
    std::size_t completeHeld(std::size_t count, std::optional<NWError> error = std::nullopt) {
        std::vector<SendCompletion> due;
        {
            std::lock_guard lock(mutex_);
            // Asking for more than is held completes what there is: with 1 held, completeHeld(3)
            // returns 1, and with none it returns 0. Without the clamp, the iterators below would
            // run past the end.
            count = std::min(count, held_.size());
            due.assign(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.begin() + count));
            // Taken out of the queue before they run, so a send arriving from a completion is
            // appended to a consistent held_ and is not completed by this call.
            held_.erase(held_.begin(), held_.begin() + count);
        }
        // Runs without the lock, because a completion can free a waiting sender, whose next send()
        // needs the same mutex.
        for (auto& completion : due) completion(error);
        return due.size();
    }
    std::size_t sentCount() {
        std::lock_guard lock(mutex_);
        return sent.size();
    }
    std::size_t heldCount() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    void receive(std::size_t, ReceiveCompletion completion) override {
        // There is one slot for a pending receive, and a new call replaces what is in it. The
        // length argument is ignored: deliver() passes on chunks of any size.
        std::lock_guard lock(mutex_);
        receive_ = std::move(completion);
    }

    void emit(const NWConnectionState& state) {
        StateHandler handler;
        {
            std::lock_guard lock(mutex_);
            // The handler is copied under the lock and called after it. A handler that calls
            // cancel() comes back into emit(), which would deadlock if the mutex were still held.
            handler = stateHandler_;
        }
        if (handler) handler(state);
    }
    // Hands `bytes` to the pending receive; false when none was pending.
    bool deliver(Bytes bytes) {
        ReceiveCompletion completion;
        {
            std::lock_guard lock(mutex_);
            // The slot is emptied before the completion runs, so the completion can ask for the
            // next chunk from inside the call. Clearing it afterwards would wipe out that new
            // request.
            completion = std::exchange(receive_, nullptr);
        }
        if (!completion) return false;
        completion(std::move(bytes), false, std::nullopt);
        return true;
    }

    // The counters are atomic because scripts, sender threads and the test's own thread may touch
    // them at the same time.
    std::atomic<int> starts{0};
    std::atomic<int> cancels{0};
    std::atomic<int> flushes{0};
    bool holdSends = false;  // set before the first send
    // Filled under mutex_. Tests read the vector directly only when no sender thread is running,
    // and use sentCount() while one is.
    std::vector<Bytes> sent;

private:
    NWEndpoint endpoint_;
    std::mutex mutex_;
    StateHandler stateHandler_;
    ReceiveCompletion receive_;
    // Completions in the order of their sends, so completing from the front mimics a carrier that
    // writes frames in order.
    std::vector<SendCompletion> held_;
    std::thread script_;
};

// Turns both outcomes into one string to compare: the error's text, or "(ready)" when the wait
// returned normally. Other exception types pass through and fail the test.
std::string startFailure(const std::shared_ptr<NWFennowConnection>& connection, double timeout) {
    try {
        connection->startAndWaitUntilReady(timeout);
    } catch (const FennowTransportError& error) {
        return error.what();
    }
    return "(ready)";
}

// The platform side is kept next to the connection, so a test can read its counters after the
// connection has closed.
struct Scripted {
    std::shared_ptr<ScriptedConnection> platform;
    std::shared_ptr<NWFennowConnection> connection;
};

Scripted makeScripted(NWEndpoint endpoint, std::function<void(ScriptedConnection&)> script) {
    auto platform = std::make_shared<ScriptedConnection>(std::move(endpoint));
    // start() looks at onStart once, so the script has to be in place before the connection is
    // started.
    platform->onStart = std::move(script);
    return {platform, NWFennowConnection::create(platform, TransportMode::lan, "test.nwconn")};
}

// No script here reports ready, so each wait runs into its 0.1 s limit. The message then depends
// on the last waiting error: none gives the plain text, a system error is put in parentheses, and
// a policy denial adds the advice about Settings. A refusal is in this table only for a service
// endpoint; on host and port it ends the wait at once, as the next test shows.
TEST(NWFennowConnectionStart, TimeOutMessageNamesTheLastWaitingError) {
    struct Case {
        const char* name;
        NWEndpoint endpoint;
        bool reportsWaiting;
        NWError waiting;
        std::string expected;
    };
    const auto hostPort = NWEndpoint::hostPort("192.0.2.1", 4000);
    const auto service = NWEndpoint::service("Desk", "_talvix-fennow._tcp");
    const std::vector<Case> cases = {
        {"nothing reported", hostPort, false, NWError{}, "Connection handshake timed out."},
        {"unreachable", hostPort, true, NWError::posix(ENETUNREACH), "Connection timed out (Network is unreachable)."},
        {"policy, kept as written", hostPort, true, NWError::dns(0, "kDNSServiceErr_PolicyDenied"),
         "Connection blocked or waiting (kDNSServiceErr_PolicyDenied). Allow Local Network access for Talvix Fennow "
         "in Settings."},
        {"refused on a service waits", service, true, NWError::posix(ECONNREFUSED),
         "Connection timed out (Connection refused)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is copied into the script, which runs on its own thread and so does not depend
        // on the loop's variable.
        auto s = makeScripted(c.endpoint, [c](ScriptedConnection& p) {
            p.emit({NWConnectionState::Kind::preparing, std::nullopt});
            // Without a waiting report there is no error to name, which is the first row of the
            // table.
            if (c.reportsWaiting) {
                NWConnectionState waiting;
                waiting.kind = NWConnectionState::Kind::waiting;
                waiting.error = c.waiting;
                p.emit(waiting);
            }
        });
        EXPECT_EQ(startFailure(s.connection, 0.1), c.expected);
        // The caller is resumed first, then the connection closed: wait for the end of its frames.
        EXPECT_TRUE(testing::endsGuarded(s.connection->incomingFrames()));
        EXPECT_GE(s.platform->cancels.load(), 1) << "a timed-out connection is closed";
    }
}

// Each script reports a single state that must end the wait with its own message. The first two
// rows arrive as waiting, not failed, so the state's kind alone does not decide: the error counts
// too.
TEST(NWFennowConnectionStart, TerminalErrorsEndTheWaitAtOnce) {
    struct Case {
        const char* name;
        NWConnectionState::Kind kind;
        NWError error;  // unused for cancelled
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"refused on host and port", NWConnectionState::Kind::waiting, NWError::posix(ECONNREFUSED), "Connection refused"},
        {"TLS error while waiting", NWConnectionState::Kind::waiting, NWError::tls(1, "TLS error: tlsv1 alert decrypt error"),
         "TLS error: tlsv1 alert decrypt error"},
        {"failed", NWConnectionState::Kind::failed, NWError::posix(ECONNRESET), "Connection reset by peer"},
        {"cancelled", NWConnectionState::Kind::cancelled, NWError{}, "Connection was closed before handshake completed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A long time-out: only the terminal state can end this wait in time for the guard.
        auto s = makeScripted(NWEndpoint::hostPort("127.0.0.1", 4000), [c](ScriptedConnection& p) {
            NWConnectionState state;
            state.kind = c.kind;
            // A cancelled state carries no error, so its message has to come from the connection
            // itself.
            if (c.kind != NWConnectionState::Kind::cancelled) state.error = c.error;
            p.emit(state);
        });
        EXPECT_EQ(startFailure(s.connection, 300), c.expected);
        EXPECT_TRUE(testing::endsGuarded(s.connection->incomingFrames()));
    }
}

// The refusal after ready is one that would end a wait on host and port. The result must still be
// "(ready)": the first outcome stands.
TEST(NWFennowConnectionStart, ReadyReturnsOnceAndLaterEventsAreIgnored) {
    auto s = makeScripted(NWEndpoint::hostPort("127.0.0.1", 4000), [](ScriptedConnection& p) {
        p.emit({NWConnectionState::Kind::ready, std::nullopt});
        p.emit({NWConnectionState::Kind::waiting, NWError::posix(ECONNREFUSED)});
    });
    EXPECT_EQ(startFailure(s.connection, 300), "(ready)");
    EXPECT_EQ(s.platform->starts.load(), 1);
}

// An accepted connection that is ready to carry frames. The platform connection has no script, so
// its start() creates no thread and each test drives states, chunks and completions itself.
class NWFennowConnectionFrames : public ::testing::Test {
protected:
    void SetUp() override {
        platform = std::make_shared<ScriptedConnection>(NWEndpoint::hostPort("127.0.0.1", 1));
        connection = NWFennowConnection::create(platform, TransportMode::lan, "test.nwconn");
        connection->startAccepting();
        // Called twice on purpose; the first test checks that the platform connection was started
        // once.
        connection->startAccepting();
        // emit() drops a state when no handler is set, so this has to follow the calls that set
        // the connection up.
        platform->emit({NWConnectionState::Kind::ready, std::nullopt});
        frames = connection->incomingFrames();
    }

    std::shared_ptr<ScriptedConnection> platform;
    std::shared_ptr<NWFennowConnection> connection;
    std::shared_ptr<AsyncStream<FennowFrame>> frames;
};

TEST_F(NWFennowConnectionFrames, CutsFramesOutOfChunksInOrder) {
    EXPECT_EQ(platform->starts.load(), 1) << "a second startAccepting starts nothing";
    const auto first = makeFrame(MessageType::heartbeat, {1, 2, 3});
    const auto second = makeFrame(MessageType::textCommit, Bytes(100, 7));
    const auto third = makeFrame(MessageType::mediaChunk, Bytes(5000, 9), 42);

    // Two frames back to back in one chunk: the cutter must go on after the first frame and not
    // discard the rest.
    Bytes both = FrameCodec::encode(first);
    const Bytes encodedSecond = FrameCodec::encode(second);
    both.insert(both.end(), encodedSecond.begin(), encodedSecond.end());
    ASSERT_TRUE(platform->deliver(both));
    EXPECT_EQ(nextGuarded(frames), first);
    EXPECT_EQ(nextGuarded(frames), second);

    const Bytes encodedThird = FrameCodec::encode(third);
    // Far less than the 5000-byte payload, so the first chunk cannot complete the frame. Its 20
    // bytes must be kept until the others arrive; losing them would leave the second chunk
    // starting in the middle of a frame.
    const std::size_t cut = 20;
    ASSERT_TRUE(platform->deliver(Bytes(encodedThird.begin(), encodedThird.begin() + cut)));
    EXPECT_EQ(frames->bufferedCount(), 0u);
    ASSERT_TRUE(platform->deliver(Bytes(encodedThird.begin() + cut, encodedThird.end())));
    EXPECT_EQ(nextGuarded(frames), third);
}

TEST_F(NWFennowConnectionFrames, BadMagicClosesAndDropsTheWholeChunk) {
    Bytes chunk = FrameCodec::encode(makeFrame(MessageType::heartbeat, {1}));
    // The bytes that do not start a frame follow a well-formed heartbeat in the same chunk, so the
    // error turns up only after a frame that could have been cut.
    chunk.insert(chunk.end(), {0x51, 0x59, 1, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(platform->deliver(chunk));
    EXPECT_TRUE(endsGuarded(frames));
    EXPECT_GE(platform->cancels.load(), 1);
    EXPECT_TRUE(connection->isClosed());
}

TEST_F(NWFennowConnectionFrames, SendEncodesAndClosedConnectionsRefuse) {
    const auto frame = makeFrame(MessageType::heartbeat, {4, 5});
    connection->send(frame);
    ASSERT_EQ(platform->sent.size(), 1u);
    EXPECT_EQ(platform->sent[0], FrameCodec::encode(frame));

    // One byte more than 1 MiB (1024 * 1024 = 1'048'576). The encoder refuses the frame, and the
    // connection stays usable.
    EXPECT_THROW(connection->send(makeFrame(MessageType::mediaChunk, Bytes(1'048'577, 0))), FrameCodecError);
    EXPECT_EQ(platform->sent.size(), 1u) << "nothing is sent for a frame that cannot be encoded";

    connection->close();
    connection->close();
    // Closing twice is allowed. Both calls reach the platform connection, which reports cancelled
    // for the first one only.
    EXPECT_EQ(platform->cancels.load(), 2);
    try {
        connection->send(frame);
        ADD_FAILURE() << "send after close succeeded";
    } catch (const FennowTransportError& error) {
        EXPECT_EQ(error.kind(), FennowTransportError::Kind::connectionClosed);
    }
}

// A 64 KiB media chunk whose payload starts with `index`, so the order of arrival shows.
FennowFrame taggedChunk(std::uint32_t index) {
    Bytes payload(65'536, 0x5A);
    // Lowest byte first: index 258 (0x0102) gives the bytes 2, 1, 0, 0. The rest of the payload
    // stays 0x5A, so all chunks encode to the same size.
    for (int i = 0; i < 4; ++i) payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
    return makeFrame(MessageType::mediaChunk, std::move(payload), 1);
}

// Hands the failure back as a value, so it can be compared whole and used on sender threads, where
// an escaping exception would end the process. An encoding error is not caught here.
std::optional<FennowTransportError> sendFailure(NWFennowConnection& connection, const FennowFrame& frame) {
    try {
        connection.send(frame);
    } catch (const FennowTransportError& error) {
        return error;
    }
    return std::nullopt;
}

// Waits (guarded) until `condition` holds: a minute, for sanitizer builds on a busy machine (the
// sender's thread filling the send window took over 10 s there).
template <typename Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is tested before the deadline, so one that already holds succeeds whatever
        // the limit is.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A burst of more than two windows goes out from one thread while the test plays the carrier. It
// checks that send() blocks when the window is full, that written frames make room, and that the
// order survives the waiting.
TEST_F(NWFennowConnectionFrames, ABurstLargerThanTheWindowWaitsForRoomAndKeepsItsOrder) {
    platform->holdSends = true;
    const std::size_t frameBytes = FrameCodec::encode(taggedChunk(0)).size();
    // Whole frames only: the division rounds down, so a remainder smaller than a frame stays
    // unused.
    const std::size_t windowFrames = NWFennowConnection::sendWindowBytes / frameBytes;
    // If the window held 10 frames, this would be 25, so the sender has to wait for room many
    // times and the burst does not end on a window boundary.
    const std::uint32_t total = static_cast<std::uint32_t>(windowFrames * 2 + 5);

    std::atomic<std::uint32_t> returned{0};
    // send() blocks once the window is full, and only the test's thread can complete the held
    // sends. On one thread this would deadlock.
    std::thread sender([&] {
        for (std::uint32_t i = 0; i < total; ++i) {
            connection->send(taggedChunk(i));
            ++returned;
        }
    });
    // Sends return at once until the window is full, then wait: nothing is written yet.
    ASSERT_TRUE(eventually([&] { return platform->sentCount() == windowFrames; }));
    // Gives a sender that ignores the window time to overshoot; without the pause the count would
    // be checked at the moment it first became right.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(platform->sentCount(), windowFrames) << "the window holds what is not written yet";
    EXPECT_EQ(returned.load(), windowFrames);

    // Writing frames makes room for as many more; what is queued never exceeds the window.
    std::size_t written = 0;
    while (written < total) {
        // With a window of 10 and 25 frames, the first round writes 3, so 13 must have been sent.
        // From 15 written on, the expected count stays at 25. The last round finds a single frame
        // and returns 1, so written ends exactly at total.
        written += platform->completeHeld(3);
        ASSERT_TRUE(eventually([&] { return platform->sentCount() == std::min<std::size_t>(total, written + windowFrames); }));
        EXPECT_LE(platform->heldCount() * frameBytes, NWFennowConnection::sendWindowBytes);
    }
    // After the join no other thread touches sent, so it can be read without the mutex.
    sender.join();
    ASSERT_EQ(platform->sent.size(), total);
    for (std::uint32_t i = 0; i < total; ++i) ASSERT_EQ(platform->sent[i], FrameCodec::encode(taggedChunk(i))) << i;
}

TEST_F(NWFennowConnectionFrames, AFailureOfAQueuedFrameReachesTheNextSendAndClosesTheConnection) {
    platform->holdSends = true;
    // Fill the window from another thread, so one send is left waiting for room.
    const std::size_t frameBytes = FrameCodec::encode(taggedChunk(0)).size();
    const std::size_t windowFrames = NWFennowConnection::sendWindowBytes / frameBytes;
    std::optional<FennowTransportError> waitingSendFailure;
    std::thread sender([&] {
        // Two more than the window: with 10 frames of room, 0 to 9 fill it, 10 takes the place
        // that is freed below, and 11 is left waiting when the failure comes.
        for (std::uint32_t i = 0; i < windowFrames + 2; ++i) {
            if (auto failure = sendFailure(*connection, taggedChunk(i))) {
                waitingSendFailure = failure;
                return;
            }
        }
    });
    ASSERT_TRUE(eventually([&] { return platform->sentCount() == windowFrames; }));

    // The carrier writes one frame (room for one more), then fails on the next: every queued
    // frame fails with it.
    platform->completeHeld(1);
    ASSERT_TRUE(eventually([&] { return platform->sentCount() == windowFrames + 1; }));
    // The wait above makes sure the freed place is taken again, so exactly windowFrames sends are
    // held and all of them fail here.
    platform->completeHeld(windowFrames, NWError::posix(ECONNRESET));
    // waitingSendFailure is written on the sender's thread; the join makes it readable here.
    sender.join();

    const auto expected = FennowTransportError::connectionFailed("Connection reset by peer");
    ASSERT_TRUE(waitingSendFailure.has_value()) << "the send waiting for room learns of the failure";
    EXPECT_EQ(*waitingSendFailure, expected);
    EXPECT_EQ(sendFailure(*connection, taggedChunk(99)), expected) << "so does every later send";
    EXPECT_TRUE(endsGuarded(frames));
    EXPECT_TRUE(connection->isClosed());
    EXPECT_GE(platform->cancels.load(), 1);
    EXPECT_EQ(platform->flushes.load(), 0) << "nothing after the hole may be written";
    // The sends refused after the failure did not reach the platform connection.
    EXPECT_EQ(platform->sentCount(), windowFrames + 1);

    connection->close();
    EXPECT_EQ(sendFailure(*connection, taggedChunk(100)), expected) << "close() keeps the carrier's error";
}

TEST_F(NWFennowConnectionFrames, ASendThatCannotProgressFailsTheConnectionAtTheStallLimit) {
    platform->holdSends = true;
    // No bound while the window fills: it counts from the first byte queued, and a busy machine may take
    // longer than the bound to queue the window. It is set once the carrier has made progress.
    connection->setSendStallLimit(std::chrono::hours(1));
    const std::size_t frameBytes = FrameCodec::encode(taggedChunk(0)).size();
    const std::size_t windowFrames = NWFennowConnection::sendWindowBytes / frameBytes;
    std::atomic<std::uint32_t> returned{0};
    std::optional<FennowTransportError> failure;
    std::thread sender([&] {
        // The loop has no end of its own: only a failed send stops it. Every way out of this test
        // must therefore see the connection closed before it joins, or the join would hang.
        for (std::uint32_t i = 0;; ++i) {
            if ((failure = sendFailure(*connection, taggedChunk(i)))) return;
            ++returned;
        }
    });
    // A carrier that writes, however slowly, keeps the sender going: one frame every 100 ms, for longer
    // than the bound in all.
    if (!eventually([&] { return platform->sentCount() == windowFrames; })) {
        connection->close();  // wakes the sender
        // FAIL() returns from the test, and leaving with a joinable thread would terminate the
        // process, so the sender is stopped and joined first.
        sender.join();
        FAIL() << "the window did not fill: " << platform->sentCount() << " frames of " << windowFrames;
    }
    platform->completeHeld(1);
    connection->setSendStallLimit(std::chrono::milliseconds(1000));
    const int slowWrites = 12;
    // 12 writes at 100 ms make 1200 ms, longer than the 1000 ms bound in all, but each gap is far
    // shorter. The connection survives only if every write starts the count again.
    for (int i = 0; i < slowWrites; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform->completeHeld(1);
    }
    EXPECT_FALSE(connection->isClosed()) << "a slow reader is not a stalled one";
    // Then nothing more is written (the phone stopped reading): the waiting send fails, and the
    // connection closes without writing what is queued.
    const bool closedItself = eventually([&] { return connection->isClosed(); });
    if (!closedItself) connection->close();  // wakes the sender
    sender.join();
    ASSERT_TRUE(closedItself) << "the send waits for room for good";
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, FennowTransportError::connectionFailed(
                            "The peer stopped reading: nothing could be written for 1000 ms"));
    // The sends that got through: a full window, one for the write before the bound was set, and
    // one for each slow write. With a window of 10 that is 10 + 1 + 12 = 23.
    EXPECT_GE(returned.load(), windowFrames + slowWrites + 1);
    EXPECT_TRUE(endsGuarded(frames));
    // A flush would wait on the same reader that has stopped, so the connection must be cancelled
    // directly.
    EXPECT_EQ(platform->flushes.load(), 0);
    EXPECT_EQ(sendFailure(*connection, taggedChunk(0)), failure);
}

TEST_F(NWFennowConnectionFrames, CloseAsksTheCarrierToWriteWhatIsQueuedFirst) {
    platform->holdSends = true;
    // Sent from the test's own thread, so three chunks must fit in the window; otherwise this
    // would block with nobody to complete the held sends.
    for (std::uint32_t i = 0; i < 3; ++i) connection->send(taggedChunk(i));
    connection->close();
    EXPECT_EQ(platform->flushes.load(), 1);
    EXPECT_TRUE(endsGuarded(frames));
    // An ordinary close gives connectionClosed, unlike the carrier failures above, which later
    // sends report as connectionFailed.
    EXPECT_EQ(sendFailure(*connection, taggedChunk(3)), FennowTransportError::connectionClosed());
    // What was queued is the carrier's to write now: its cancellation is not a failure.
    platform->completeHeld(3, NWError::posix(ECANCELED));
    EXPECT_EQ(sendFailure(*connection, taggedChunk(4)), FennowTransportError::connectionClosed());
}

// The endpoint's own interface name decides when there is one: "en0" gives lan although awdl0 is
// available. Without it, an AWDL name among the available interfaces is enough, and an empty list
// falls back to lan. The upper-case row shows that letter case does not matter.
TEST(NWFennowConnectionRules, TransportModeFromInterfaceNames) {
    using Names = std::vector<std::string>;
    struct Case {
        std::optional<std::string> endpoint;
        Names available;
        TransportMode expected;
    };
    const Case cases[] = {
        {"AWDL0", {}, TransportMode::awdl},
        {"llw0", {}, TransportMode::awdl},
        {"en0", {"awdl0", "en0"}, TransportMode::lan},
        {"lo", {"lo", "eth0"}, TransportMode::lan},
        {std::nullopt, {"en0", "awdl0"}, TransportMode::awdl},
        {std::nullopt, {"en0"}, TransportMode::lan},
        {std::nullopt, {}, TransportMode::lan},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NWFennowConnection::inferTransportMode(c.endpoint, c.available), c.expected)
            << c.endpoint.value_or("(none)");
    }
    EXPECT_EQ(NWFennowConnection::inferTransportMode(std::optional<NWPath>()), TransportMode::lan);
    // The path's second name is used when the first is missing, and it outranks the list. The next
    // check has both, and there the first name wins.
    EXPECT_EQ(NWFennowConnection::inferTransportMode(NWPath{std::nullopt, "awdl0", {"en0"}}), TransportMode::awdl);
    EXPECT_EQ(NWFennowConnection::inferTransportMode(NWPath{"eth0", "awdl0", {"awdl0"}}), TransportMode::lan);
}

// The reason, when known, goes in parentheses before the full stop; the advice after it is the
// same in both messages.
TEST(NWFennowConnectionRules, ServerTimeOutMessages) {
    EXPECT_EQ(NWFennowServer::timeoutMessage(std::nullopt),
              "Local network listener timed out. Check System Settings > Privacy & Security > Local Network.");
    EXPECT_EQ(NWFennowServer::timeoutMessage("PolicyDenied"),
              "Local network listener timed out (PolicyDenied). Check System Settings > Privacy & Security > Local "
              "Network.");
}

}  // namespace
}  // namespace fennow

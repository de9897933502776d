// The session handshake, both sides, over socketpairs: pairing by nonce and by PIN, a known
// phone, every server failure with its exact text and the PAIR_ACK it sends, the client's
// failures, the guard's limits, and the time limit against silent peers and a stalled store.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "FrameTransportTestSupport.h"
#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/CryptoPrimitives.h"
#include "FennowCrypto/FennowCryptoError.h"
#include "FennowCrypto/InMemoryPairedDeviceStore.h"
#include "FennowCrypto/MutualAuthHandshake.h"
#include "FennowProtocol/JSONDecodingError.h"
#include "FennowTransport/FennowSessionHandshake.h"

namespace fennow {
namespace {

using namespace fennow::testing;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// Drives FennowSessionHandshake over socket pairs, either with both sides real or with one side
// played frame by frame through a RawPeer. Handshake calls block, so a test that must act
// meanwhile runs the call on a Background thread; capture turns the returned session or the thrown
// error into an Outcome that can be compared. The SessionHandshakeTest fixture holds what the
// calls share: identities, stores, guard, time and pairing window. Guard and stores remember
// earlier handshakes, so a test that runs several either replaces them or relies on that memory.
const std::string kPhoneID = "2F1C7A9E-PHONE";
const std::string kMacID = "6d3e2b5a-0c1f-4a7b-9e8d-1234567890ab";
// Prefix of the general handshake failures. Errors with a wording of their own, such as the
// expired code, the untrusted device and the invalid key, are expected without it.
const std::string kFailed = "Authentication handshake failed: ";
// A time limit for tests that expect it to pass: long enough that the steps before the stall
// finish first even on a loaded machine, short enough to keep the tests quick.
constexpr std::chrono::milliseconds kShortLimit{400};

// What a handshake call produced: the session, or the error's kind and description.
struct Outcome {
    std::optional<AuthenticatedFennowSession> session;
    std::string errorKind;  // "crypto", "transport", "json", "other" or empty
    // Stays empty when a session was returned, so a list of results can be compared as plain text,
    // with an empty string standing for success.
    std::string what;
    std::optional<FennowCryptoError> cryptoError;
};

// Turns errors into data, because an exception that left the function of a Background thread would
// end the whole process through std::terminate. The specific types are caught ahead of
// std::exception; in the reverse order the general handler would take them and the kind would be
// lost.
Outcome capture(const std::function<AuthenticatedFennowSession()>& call) {
    Outcome out;
    try {
        out.session = call();
    } catch (const FennowCryptoError& e) {
        out.errorKind = "crypto", out.what = e.what(), out.cryptoError = e;
    } catch (const FennowTransportError& e) {
        out.errorKind = "transport", out.what = e.what();
    } catch (const JSONDecodingError& e) {
        out.errorKind = "json", out.what = e.what();
    } catch (const std::exception& e) {
        out.errorKind = "other", out.what = e.what();
    }
    return out;
}

// Runs a handshake call on its own thread; join() hands back the outcome.
class Background {
public:
    // The call runs on the new thread at once, and the lambdas passed in mostly capture by
    // reference. What they refer to therefore has to be declared before the Background object, so
    // that it is still alive when the destructor joins.
    explicit Background(std::function<AuthenticatedFennowSession()> call)
        : thread_([this, call = std::move(call)] { outcome_ = capture(call); }) {}
    // A failed ASSERT returns from the test before join() is reached. Destroying a std::thread
    // that is still joinable would terminate the process, so the destructor waits for the call to
    // end, which its time limit bounds.
    ~Background() {
        if (thread_.joinable()) thread_.join();
    }
    // May be called once, since joining a thread a second time throws and the outcome has been
    // moved out. The join also has to come before outcome_ is read: it is what makes the other
    // thread's writes visible here.
    Outcome join() {
        thread_.join();
        return std::move(outcome_);
    }

private:
    // Must stay declared before thread_. Members are built in declaration order, and the thread
    // starts writing to this one as soon as it is created.
    Outcome outcome_;
    std::thread thread_;
};

// Waits (up to the guard) for the connection to close itself.
bool waitUntilClosed(const StreamFrameConnection& connection) {
    // Measured on the steady clock, so that a change of the system time can neither stretch the
    // wait nor cut it short.
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (!connection.isClosed()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

FennowMessage heartbeat(std::int64_t ms) { return FennowMessage::heartbeat({ms, TransportMode::ble}); }

class SessionHandshakeTest : public ::testing::Test {
public:
    // An identity built from an id alone gets a key pair of its own. Two objects with the same id
    // are therefore different signers, which the tests of a foreign key depend on.
    DeviceIdentity mac{kMacID};
    DeviceIdentity phone{kPhoneID};
    std::shared_ptr<InMemoryPairedDeviceStore> macStore = std::make_shared<InMemoryPairedDeviceStore>();
    std::shared_ptr<InMemoryPairedDeviceStore> phoneStore = std::make_shared<InMemoryPairedDeviceStore>();
    // Shared by the handshakes of one test, and new for the next one because gtest builds the
    // fixture again. Failed checks, used windows and seen challenges therefore carry over from one
    // runServer call to another within a test.
    ServerHandshakeGuard guard;
    // A fixed time instead of the real clock keeps the expiry cases exact: the window below is
    // opened at 1,800,000,000 seconds for 120 seconds, so now + 121s is the first whole second
    // past it.
    system_clock::time_point now = system_clock::time_point(1'800'000'000s);
    // Initialised from `mac` and `now`, so it has to stay declared after both.
    PairingQRCodePayload window = PairingQRCodePayload::generate(mac, "Studio Mac", now, 120);

    // Runs the Mac's side with the fixture's identity, store and guard. The time is passed in as
    // `at`, which lets a test place the handshake before or after the expiry without waiting. The
    // store is the one macStore points to when the call starts, so a test that swaps it must do so
    // first. The default limit turns a handshake that hangs into a failure after ten seconds.
    AuthenticatedFennowSession runServer(const std::shared_ptr<FennowFrameTransport>& connection,
                                         std::optional<PairingQRCodePayload> pairing, system_clock::time_point at,
                                         bool encrypt, std::chrono::milliseconds limit = 10s) {
        return FennowSessionHandshake::handleServerHandshake(connection, mac, "Studio Mac", pairing, macStore, at,
                                                             encrypt, guard, limit);
    }

    // The phone's record as the Mac stores it after pairing in `window` at `now`.
    PairedDeviceRecord phoneRecordAtMac() const {
        // Secret and service UUID come from the current `window`, and the time from `now`. A test
        // that replaces the window also changes the record this returns, so the replacement has to
        // happen before the record is stored or compared.
        return PairedDeviceRecord{kPhoneID, "Pocket",          DevicePlatform::ios, phone.publicKeyRaw(),
                                  window.pairingSecret, std::nullopt, std::nullopt,  window.bleServiceUUID,
                                  secondsSince2001(now)};
    }

    // Script pieces for a phone played byte by byte.
    FennowFrame helloFrame(const std::string& id = kPhoneID) {
        return FennowMessage::hello({1, id, "Pocket", DevicePlatform::ios, FennowSessionHandshake::helloCapabilities()})
            .encodeFrame();
    }
    // A request that is valid for the current window, with the nonce as proof and no PIN. Tests of
    // a refusal change one field of it, so the refusal can be traced to that field.
    PairRequestPayload pairRequest() {
        return {CryptoEncoding::base64Encode(window.pairingNonce), kPhoneID, phone.publicKeyBase64(), std::nullopt,
                "Pocket"};
    }
    FennowFrame frameOf(const PairRequestPayload& request) { return FennowMessage::pairRequest(request).encodeFrame(); }
    // The claimed id and the signing key are chosen separately. That allows a challenge with the
    // right id signed by a foreign key as well as one signed by the phone's own key under a
    // foreign id. The random nonce makes each call yield a challenge the guard has not met.
    FennowFrame challengeFrame(const DeviceIdentity& signer, const std::string& id = kPhoneID) {
        DeviceIdentity asID = DeviceIdentity(id, signer.rawPrivateKeyRepresentation());
        auto state = MutualAuthHandshake::beginInitiator(asID, CryptoPrimitives::randomBytes(32));
        return FennowMessage::authChallenge(state.challenge).encodeFrame();
    }
};

// MARK: - Both sides against each other

TEST_F(SessionHandshakeTest, PairingThenAuthenticatingInteroperateAndTheChannelsCarryMessages) {
    // Pairing over BLE: sealed channels.
    {
        auto pair = makeConnectedPair(TransportMode::ble);
        // Both sides wait for frames of the other, so they cannot run one after the other on a
        // single thread; the server goes to the background and the client stays here.
        Background server([&] { return runServer(pair.a, window, now, true); });
        Outcome client = capture([&] {
            return FennowSessionHandshake::performClientPairing(pair.b, phone, "Pocket", window, std::nullopt,
                                                                phoneStore, true);
        });
        Outcome atMac = server.join();
        ASSERT_TRUE(atMac.session) << atMac.what;
        ASSERT_TRUE(client.session) << client.what;

        EXPECT_EQ(atMac.session->peerRecord, phoneRecordAtMac());
        EXPECT_EQ(macStore->device(kPhoneID), phoneRecordAtMac());
        EXPECT_EQ(atMac.session->peerHello.deviceID, kPhoneID);
        EXPECT_EQ(atMac.session->peerHello.platform, DevicePlatform::ios);
        EXPECT_EQ(client.session->peerHello,
                  (HelloPayload{1, kMacID, "Studio Mac", DevicePlatform::macos, {"preedit", "media", "ble_l2cap"}}));

        const PairedDeviceRecord macRecord = client.session->peerRecord;
        EXPECT_EQ(macRecord.deviceID, kMacID);
        EXPECT_EQ(macRecord.displayName, "Studio Mac");
        EXPECT_EQ(macRecord.platform, DevicePlatform::macos);
        EXPECT_EQ(macRecord.publicKeyRaw, mac.publicKeyRaw());
        EXPECT_EQ(macRecord.pairingSecret, window.pairingSecret);
        EXPECT_EQ(phoneStore->device(kMacID), macRecord);

        // The keys are compared crosswise, because what one side seals with its send key the other
        // opens with its receive key. Comparing send with send would not show that the directions
        // fit together.
        EXPECT_EQ(atMac.session->cipher.sendKey(), client.session->cipher.receiveKey());
        EXPECT_EQ(atMac.session->cipher.receiveKey(), client.session->cipher.sendKey());
        EXPECT_TRUE(atMac.session->channel->isSealing());
        EXPECT_TRUE(pair.a->isAuthenticated()) << "the server side marks its transport";

        client.session->channel->send(heartbeat(1));
        atMac.session->channel->send(FennowMessage::utteranceCommitted({7, CommitReason::controlKey}));
        EXPECT_EQ(nextGuarded(atMac.session->channel->incomingMessages()), heartbeat(1));
        EXPECT_EQ(nextGuarded(client.session->channel->incomingMessages()),
                  FennowMessage::utteranceCommitted({7, CommitReason::controlKey}));
        atMac.session->channel->close();
        EXPECT_TRUE(endsGuarded(client.session->channel->incomingMessages()));
    }

    // The same phone again over the LAN, now known on both sides: no pairing, unsealed channel,
    // and the session still carries its cipher.
    {
        auto pair = makeConnectedPair(TransportMode::lan);
        // Relies on the block above having stored the Mac's record on the phone. The copy is what
        // the phone authenticates against, with no pairing window on the server.
        const PairedDeviceRecord macRecord = *phoneStore->device(kMacID);
        Background server([&] { return runServer(pair.a, std::nullopt, now + 3600s, false); });
        Outcome client = capture([&] {
            return FennowSessionHandshake::performClientAuth(pair.b, phone, "Pocket", macRecord, false);
        });
        Outcome atMac = server.join();
        ASSERT_TRUE(atMac.session) << atMac.what;
        ASSERT_TRUE(client.session) << client.what;
        EXPECT_EQ(atMac.session->peerRecord, phoneRecordAtMac());  // the stored record, untouched
        EXPECT_FALSE(atMac.session->channel->isSealing());
        EXPECT_EQ(atMac.session->cipher.sendKey(), client.session->cipher.receiveKey());
        EXPECT_EQ(atMac.session->channel->transportMode(), TransportMode::lan);

        client.session->channel->send(heartbeat(2));
        EXPECT_EQ(nextGuarded(atMac.session->channel->incomingMessages()), heartbeat(2));
        atMac.session->channel->close();
        client.session->channel->close();
    }
}

TEST_F(SessionHandshakeTest, EitherTheNonceOrThePINAdmitsAPairingAndTheWindowIsValidAtItsExpiry) {
    PairingQRCodePayload otherNonce = window;
    otherNonce.pairingNonce = Bytes(16, 0x99);
    const std::string rightPIN = window.deriveSixDigitPIN();
    // The wrong PIN has to differ from the derived one whatever that is: for "000000" it becomes
    // "111111", and for another value, say "123456", it is "000000".
    const std::string wrongPIN = rightPIN == "000000" ? "111111" : "000000";
    // The payload keeps its expiry as seconds in a floating-point number, so it goes through a
    // duration of double before it is cast to the clock's own tick. This gives the last moment at
    // which the window must still be accepted.
    const auto expiry = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::duration<double>(window.expiresAtEpoch)));

    struct Case {
        const char* name;
        PairingQRCodePayload scanned;
        std::optional<std::string> typedPIN;
        system_clock::time_point serverNow;
    };
    for (const Case& c : {Case{"right nonce, wrong PIN", window, wrongPIN, now},
                          Case{"wrong nonce, right PIN", otherNonce, rightPIN, now},
                          Case{"exactly at the expiry", window, std::nullopt, expiry}}) {
        SCOPED_TRACE(c.name);
        auto pair = makeConnectedPair();
        ServerHandshakeGuard fresh;  // a window pairs one phone: each case is its first
        // Only the guard is new per case. macStore stays, so the second and third rounds pair a
        // phone whose record is already stored, which must not stand in the way.
        Background server([&] {
            return FennowSessionHandshake::handleServerHandshake(pair.a, mac, "Studio Mac", window, macStore,
                                                                 c.serverNow, true, fresh);
        });
        Outcome client = capture([&] {
            return FennowSessionHandshake::performClientPairing(pair.b, phone, "Pocket", c.scanned, c.typedPIN,
                                                                phoneStore, true);
        });
        Outcome atMac = server.join();
        ASSERT_TRUE(atMac.session) << atMac.what;
        ASSERT_TRUE(client.session) << client.what;
        client.session->channel->send(heartbeat(3));
        EXPECT_EQ(nextGuarded(atMac.session->channel->incomingMessages()), heartbeat(3));
        atMac.session->channel->close();
    }
}

// MARK: - Server failures, each with its text and the PAIR_ACK that went out

class ServerFailureTest : public SessionHandshakeTest {
public:
    struct Row {
        const char* name;
        // Selects what run() hands the server: no window, the current window at `now`, or the same
        // window judged at 121 seconds after it was opened.
        enum { noWindow, openWindow, expiredWindow } windowState;
        bool phoneKnown;
        std::function<std::vector<FennowFrame>(ServerFailureTest&)> script;
        bool phoneClosesAfterScript;
        // An empty text means that the wording is not compared. The two rows with undecodable JSON
        // use this and check the error's kind alone.
        std::string expectedWhat;
        std::string expectedKind;
        std::optional<PairAckPayload> expectedAck;  // none: no PAIR_ACK may go out
        // Also used by run() to work out how many frames to read before it ends the phone's
        // stream, so a wrong value here can stop a row early and not just fail a comparison.
        bool serverHelloSent;
        // True where the handshake fails only after PAIR_ACK. The record is stored before the
        // acknowledgement goes out, so it remains although no session comes about.
        bool recordStored;
    };

    // A refusal carries the Mac's id and public key just as an acceptance does; the two differ in
    // the flag and the reason.
    PairAckPayload rejection(const std::string& reason) {
        return {false, kMacID, mac.publicKeyBase64(), reason};
    }
    PairAckPayload acceptance() { return {true, kMacID, mac.publicKeyBase64(), std::nullopt}; }

    // Plays one row from the phone's side against a real server, then compares the error, the
    // frames that were sent and the store. Window and store are replaced before the script runs,
    // since the script builds its frames from the current window. A failed ASSERT in here leaves
    // this function only, and the following rows still run.
    void run(const Row& row) {
        SCOPED_TRACE(row.name);
        window = PairingQRCodePayload::generate(mac, "Studio Mac", now, 120);  // a window pairs one phone
        macStore = std::make_shared<InMemoryPairedDeviceStore>();
        if (row.phoneKnown) macStore->upsert(phoneRecordAtMac());

        auto [mine, theirs] = makeSocketPair();
        RawPeer phonePeer(theirs);
        auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.server");
        connection->start();
        std::optional<PairingQRCodePayload> pairing;
        system_clock::time_point at = now;
        if (row.windowState != Row::noWindow) pairing = window;
        if (row.windowState == Row::expiredWindow) at = now + 121s;

        Background server([&] { return runServer(connection, pairing, at, true); });
        // The whole script is written without waiting for answers. The server takes the frames in
        // order, so those after the point of failure are simply not used.
        for (const FennowFrame& frame : row.script(*this)) phonePeer.writeFrame(frame);
        std::vector<FennowMessage> sent;
        if (row.phoneClosesAfterScript) {
            // Take in what the server answers first; only then end the stream (an end of stream
            // closes the whole connection, and the server's own sends with it).
            const std::size_t answers = (row.serverHelloSent ? 1 : 0) + (row.expectedAck ? 1 : 0);
            // With a server HELLO and a PAIR_ACK expected this reads two frames, with the HELLO
            // alone one, and for a stream that ends before the phone's HELLO none, so the shutdown
            // follows at once.
            while (sent.size() < answers) {
                auto frame = phonePeer.readFrame();
                ASSERT_TRUE(frame.has_value());
                sent.push_back(FennowMessage::decode(*frame));
            }
            ::shutdown(phonePeer.fd(), SHUT_WR);
        }

        Outcome out = server.join();
        EXPECT_FALSE(out.session.has_value());
        EXPECT_FALSE(connection->isAuthenticated());
        EXPECT_EQ(out.errorKind, row.expectedKind);
        if (!row.expectedWhat.empty()) {
            EXPECT_EQ(out.what, row.expectedWhat);
        }

        // The caller closes the transport on failure; then everything the server sent is readable.
        connection->close();
        while (auto frame = phonePeer.readFrame()) sent.push_back(FennowMessage::decode(*frame));
        // Walks through the sent frames in the order HELLO, then PAIR_ACK. The final size check is
        // what catches an acknowledgement in a row that expects none, as it would leave a frame
        // beyond the index.
        std::size_t index = 0;
        if (row.serverHelloSent) {
            ASSERT_GT(sent.size(), index);
            EXPECT_TRUE(sent[index++].is<HelloPayload>());
        }
        if (row.expectedAck) {
            ASSERT_GT(sent.size(), index);
            EXPECT_EQ(sent[index++], FennowMessage::pairAck(*row.expectedAck));
        }
        EXPECT_EQ(sent.size(), index) << "the server sent more than expected";
        // A known phone must still be in the store after the failure, and an unknown one may be
        // there only if its pairing had been accepted.
        EXPECT_EQ(macStore->device(kPhoneID).has_value(), row.phoneKnown || row.recordStored);
    }
};

TEST_F(ServerFailureTest, EveryFailureRow) {
    using S = ServerFailureTest;
    // Puts the phone's valid HELLO in front of the frames that `rest` builds. The inner lambda
    // holds a copy of `rest`, because it is called long after this helper has returned.
    auto helloThen = [](std::function<std::vector<FennowFrame>(S&)> rest) {
        return [rest](S& t) {
            std::vector<FennowFrame> frames{t.helloFrame()};
            for (auto& f : rest(t)) frames.push_back(f);
            return frames;
        };
    };
    // Starts from a valid request and lets `change` spoil it. An empty change gives the valid
    // request itself, which the rows use where the window or the end of the stream is at fault.
    auto requestWith = [](std::function<void(PairRequestPayload&)> change) {
        return [change](S& t) {
            PairRequestPayload r = t.pairRequest();
            change(r);
            return std::vector<FennowFrame>{t.frameOf(r)};
        };
    };
    // Replaces only the public key, so nonce and device id still pass and the failure can come
    // from the key alone. The rows expect no PAIR_ACK for it.
    auto invalidKey = [&](std::function<std::string(S&)> key) {
        return helloThen([key](S& t) {
            PairRequestPayload r = t.pairRequest();
            r.clientPublicKeyB64 = key(t);
            return std::vector<FennowFrame>{t.frameOf(r)};
        });
    };
    const std::string untrusted = "Untrusted peer device (" + kPhoneID + ").";
    const std::string invalidKeyText = "Invalid cryptographic key data.";

    const std::vector<Row> rows{
        {"PAIR_REQUEST before HELLO", Row::openWindow, false,
         [](S& t) { return std::vector<FennowFrame>{t.frameOf(t.pairRequest())}; }, false,
         kFailed + "Missing client HELLO", "crypto", std::nullopt, false, false},
        {"end of stream before HELLO", Row::openWindow, false, [](S&) { return std::vector<FennowFrame>{}; }, true,
         kFailed + "Missing client HELLO", "crypto", std::nullopt, false, false},
        {"end of stream after HELLO", Row::openWindow, false, helloThen([](S&) { return std::vector<FennowFrame>{}; }),
         true, kFailed + "Connection closed before auth/pair", "crypto", std::nullopt, true, false},
        {"a second HELLO", Row::openWindow, false, helloThen([](S& t) { return std::vector{t.helloFrame()}; }), false,
         kFailed + "Unexpected handshake message hello", "crypto", std::nullopt, true, false},
        {"a heartbeat in place of pairing", Row::openWindow, false,
         helloThen([](S&) { return std::vector{heartbeat(1).encodeFrame()}; }), false,
         kFailed + "Unexpected handshake message heartbeat", "crypto", std::nullopt, true, false},
        {"AUTH_CHALLENGE from an unknown phone", Row::openWindow, false,
         helloThen([](S& t) { return std::vector{t.challengeFrame(t.phone)}; }), false, untrusted, "crypto",
         std::nullopt, true, false},
        {"PAIR_REQUEST without a pairing window", Row::noWindow, false, helloThen(requestWith([](auto&) {})), false,
         kFailed + "No active pairing window", "crypto", rejection("No active pairing window"), true, false},
        {"PAIR_REQUEST one second after the expiry", Row::expiredWindow, false, helloThen(requestWith([](auto&) {})),
         false, "Pairing QR code has expired. Generate a new code on your Mac.", "crypto",
         rejection("Pairing QR expired"), true, false},
        {"wrong nonce and no PIN", Row::openWindow, false,
         helloThen(requestWith([](PairRequestPayload& r) { r.pairingNonce = "AAAAAAAAAAAAAAAAAAAAAA=="; })), false,
         kFailed + "Invalid PIN or nonce", "crypto", rejection("Invalid PIN or nonce"), true, false},
        {"nonce in the URI's unpadded URL-safe form", Row::openWindow, false,
         [this](S& t) {
             // The nonce has the right bytes in another spelling. The row expects a refusal, so
             // only the padded standard form that pairRequest() sends counts as proof.
             PairRequestPayload r = t.pairRequest();
             r.pairingNonce = CryptoEncoding::base64URLEncode(window.pairingNonce);
             return std::vector<FennowFrame>{t.helloFrame(), t.frameOf(r)};
         },
         false, kFailed + "Invalid PIN or nonce", "crypto", rejection("Invalid PIN or nonce"), true, false},
        {"PAIR_REQUEST under another device id than the HELLO's", Row::openWindow, false,
         helloThen(requestWith([](PairRequestPayload& r) { r.clientDeviceID = "SOMEONE-ELSE"; })), false,
         kFailed + "Device id does not match HELLO", "crypto", rejection("Device id does not match HELLO"), true,
         false},
        {"public key not base64", Row::openWindow, false, invalidKey([](S&) { return std::string("not base64!"); }),
         false, invalidKeyText, "crypto", std::nullopt, true, false},
        {"public key with the 0x04 prefix (65 bytes)", Row::openWindow, false,
         invalidKey([](S& t) {
             // The raw key has 64 bytes, the two coordinates without a prefix. Adding the 0x04
             // that marks an uncompressed point gives 65 bytes, a common encoding that is
             // nevertheless refused here.
             Bytes key{0x04};
             const Bytes raw = t.phone.publicKeyRaw();
             key.insert(key.end(), raw.begin(), raw.end());
             return CryptoEncoding::base64Encode(key);
         }),
         false, invalidKeyText, "crypto", std::nullopt, true, false},
        {"public key of 64 bytes off the curve", Row::openWindow, false,
         invalidKey([](S&) { return CryptoEncoding::base64Encode(Bytes(64, 0x01)); }), false, invalidKeyText,
         "crypto", std::nullopt, true, false},
        {"end of stream after PAIR_ACK", Row::openWindow, false, helloThen(requestWith([](auto&) {})), true,
         kFailed + "Missing AUTH_CHALLENGE after PAIR_ACK", "crypto", acceptance(), true, true},
        {"a heartbeat in place of AUTH_CHALLENGE", Row::openWindow, false,
         helloThen([](S& t) { return std::vector{t.frameOf(t.pairRequest()), heartbeat(1).encodeFrame()}; }), false,
         kFailed + "Expected AUTH_CHALLENGE", "crypto", acceptance(), true, true},
        {"challenge signed by another key after pairing", Row::openWindow, false,
         helloThen([](S& t) {
             // The challenge claims the phone's id but is signed with the key of a new identity.
             // The id check passes, and the mismatch with the key just paired is what makes the
             // peer untrusted.
             return std::vector{t.frameOf(t.pairRequest()), t.challengeFrame(DeviceIdentity("other"))};
         }),
         false, untrusted, "crypto", acceptance(), true, true},
        {"known phone's challenge under another device id", Row::noWindow, true,
         helloThen([](S& t) { return std::vector{t.challengeFrame(t.phone, "SOMEONE-ELSE")}; }), false,
         kFailed + "Device id does not match HELLO", "crypto", std::nullopt, true, false},
        {"known phone's challenge with malformed base64", Row::noWindow, true,
         helloThen([](S&) {
             // The id is the right one, so the handshake gets past the comparison with the HELLO
             // and fails on the base64 fields.
             return std::vector{FennowMessage::authChallenge({kPhoneID, "%%%", "%%%", "%%%"}).encodeFrame()};
         }),
         false, kFailed + "Malformed auth challenge base64", "crypto", std::nullopt, true, false},
        {"PAIR_REQUEST whose JSON does not decode", Row::openWindow, false,
         helloThen([](S&) { return std::vector{makeFrame(MessageType::pairRequest, Bytes{'{'})}; }), false, "",
         "json", std::nullopt, true, false},
        {"HELLO whose JSON lacks a key", Row::openWindow, false,
         [](S&) { return std::vector{makeFrame(MessageType::hello, Bytes{'{', '}'})}; }, false, "", "json",
         std::nullopt, false, false},
    };
    for (const Row& row : rows) run(row);
}

TEST_F(SessionHandshakeTest, AHeartbeatRightAfterTheChallengeReachesTheSessionChannel) {
    macStore->upsert(phoneRecordAtMac());
    auto [mine, theirs] = makeSocketPair();
    RawPeer phonePeer(theirs);
    auto connection = StreamFrameConnection::create(mine, mine, TransportMode::lan, "test.server");
    connection->start();
    // The three frames are in the socket before the server starts. The connection may therefore
    // have read the heartbeat ahead while the handshake still deals with the challenge, and it has
    // to be handed on to the session instead of being lost.
    phonePeer.writeFrame(helloFrame());
    phonePeer.writeFrame(challengeFrame(phone));
    phonePeer.writeFrame(heartbeat(77).encodeFrame());

    Outcome out = capture([&] { return runServer(connection, std::nullopt, now, false); });
    ASSERT_TRUE(out.session) << out.what;
    EXPECT_EQ(nextGuarded(out.session->channel->incomingMessages()), heartbeat(77));
    out.session->channel->close();
}

TEST_F(SessionHandshakeTest, APhoneThatStreamsTheMomentItReadsAuthOkIsNeverCutOff) {
    macStore->upsert(phoneRecordAtMac());
    auto [mine, theirs] = makeSocketPair();
    RawPeer phonePeer(theirs);
    auto connection = StreamFrameConnection::create(mine, mine, TransportMode::lan, "test.server");
    connection->start();
    Background server([&] { return runServer(connection, std::nullopt, now, false); });
    phonePeer.writeFrames({helloFrame(), challengeFrame(phone)});
    // Reading both answers marks the moment the phone knows it is accepted. The server's call may
    // not have returned by then, and that gap is what the burst below is aimed at.
    ASSERT_TRUE(phonePeer.readFrame().has_value());  // HELLO
    ASSERT_TRUE(phonePeer.readFrame().has_value());  // AUTH_OK
    // Far more than an unauthenticated peer may leave unread, before the server has even returned.
    // The session reads only a few frames ahead of its reader, so the phone's writes wait until the
    // session is read: they run beside the reading.
    const FennowMessage chunk = FennowMessage::mediaChunk(1, Bytes(65'536, 0x5A));
    // 48 chunks of 65,536 bytes make 3,145,728 bytes of media.
    std::vector<FennowFrame> burst(48, chunk.encodeFrame(1));
    std::thread writer([&phonePeer, &burst] { phonePeer.writeFrames(burst); });
    Outcome out = server.join();
    // Without a session nobody reads the burst, and the writer could stay blocked in its write.
    // Closing the connection releases it, so the join below can return.
    if (!out.session) connection->close();
    std::size_t received = 0;
    if (out.session) {
        auto messages = out.session->channel->incomingMessages();
        while (received < burst.size() && nextGuarded(messages) == chunk) ++received;
        out.session->channel->close();
    }
    // The join has to precede the ASSERT: a failure there returns from the test, and a std::thread
    // destroyed while joinable terminates the process.
    writer.join();
    ASSERT_TRUE(out.session) << out.what;
    EXPECT_EQ(received, burst.size());
}

TEST_F(SessionHandshakeTest, APhoneFloodingBeforeItIsAuthenticatedIsCutOff) {
    macStore->upsert(phoneRecordAtMac());
    auto [mine, theirs] = makeSocketPair();
    RawPeer phonePeer(theirs);
    auto connection = StreamFrameConnection::create(mine, mine, TransportMode::lan, "test.server");
    connection->start();
    // HELLO, then a burst of heartbeats in place of the challenge, all before the server reads.
    std::vector<FennowFrame> script{helloFrame()};
    for (int i = 0; i < 40; ++i) script.push_back(heartbeat(i).encodeFrame());
    phonePeer.writeFrames(script);
    // The server's handshake has not been started yet, so it must be the connection itself that
    // closes when too many frames pile up unread.
    ASSERT_TRUE(waitUntilClosed(*connection));
    Outcome out = capture([&] { return runServer(connection, std::nullopt, now, false); });
    EXPECT_FALSE(out.session.has_value());
    // The phone did send a HELLO, but the connection was closed before the handshake asked for it,
    // so the result is the same as for a phone that sent nothing.
    EXPECT_EQ(out.what, kFailed + "Missing client HELLO");
}

TEST_F(SessionHandshakeTest, AFrameAnnouncingAnOversizedPayloadEndsTheHandshakeWithoutWaiting) {
    auto [mine, theirs] = makeSocketPair();
    RawPeer phonePeer(theirs);
    auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.server");
    connection->start();
    Background server([&] { return runServer(connection, window, now, true); });
    phonePeer.writeFrame(helloFrame());
    ASSERT_TRUE(phonePeer.readFrame().has_value());  // the server's HELLO
    // Starts from the header of a real frame and changes only the length in bytes 10 to 13, most
    // significant byte first: 0x00100001 is 1,048,576 + 1.
    Bytes header = FrameCodec::encode(frameOf(pairRequest()));
    header.resize(FennowConstants::frameHeaderSize);
    header[10] = 0x00, header[11] = 0x10, header[12] = 0x00, header[13] = 0x01;  // 1,048,577 bytes to follow
    phonePeer.write(header);
    // None of the announced bytes is sent. The server runs with its ten-second limit, and the
    // handshake has to end on the header alone rather than wait for the payload.
    Outcome out = server.join();
    EXPECT_EQ(out.what, kFailed + "Connection closed before auth/pair");
    EXPECT_TRUE(connection->isClosed());
}

// MARK: - Guard: PIN guessing and replayed challenges

TEST_F(SessionHandshakeTest, FiveFailedChecksLockTheWindowUntilANewOneOpens) {
    // Makes one pairing attempt on a new connection and returns the server's error text with the
    // accepted flag of the PAIR_ACK; no acknowledgement counts as not accepted. The fixture's
    // guard is used throughout, which is how failures on separate connections add up. The phone
    // leaves after the acknowledgement, so even an accepted attempt ends in an error text.
    auto attempt = [&](const PairingQRCodePayload& open, const std::string& nonce) {
        auto [mine, theirs] = makeSocketPair();
        RawPeer phonePeer(theirs);
        auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.guess");
        connection->start();
        PairRequestPayload request = pairRequest();
        request.pairingNonce = nonce;
        Background server([&] { return runServer(connection, open, now, true); });
        phonePeer.writeFrame(helloFrame());
        phonePeer.writeFrame(frameOf(request));
        phonePeer.readFrame();  // server HELLO
        auto ack = phonePeer.readFrame();
        ::shutdown(phonePeer.fd(), SHUT_WR);
        Outcome out = server.join();
        connection->close();
        return std::make_pair(out.what, ack ? FennowMessage::decode(*ack).getIf<PairAckPayload>()->accepted : false);
    };
    const std::string rightNonce = CryptoEncoding::base64Encode(window.pairingNonce);
    // The guesses "guess0" to "guess4" use up the five checks, and the refusal reads the same for
    // the last as for the first.
    for (int i = 0; i < ServerHandshakeGuard::maxFailedPairingChecks; ++i) {
        EXPECT_EQ(attempt(window, "guess" + std::to_string(i)).first, kFailed + "Invalid PIN or nonce");
    }
    EXPECT_EQ(guard.failedPairingChecks(window.pairingNonce), 5);
    // The right nonce no longer helps in this window.
    EXPECT_EQ(attempt(window, rightNonce), std::make_pair(kFailed + "Invalid PIN or nonce", false));

    // A new window starts afresh.
    window = PairingQRCodePayload::generate(mac, "Studio Mac", now, 120);
    // The missing AUTH_CHALLENGE is the sign of success here: the pairing was accepted, and the
    // attempt then ended as its phone went away.
    EXPECT_EQ(attempt(window, CryptoEncoding::base64Encode(window.pairingNonce)),
              std::make_pair(kFailed + "Missing AUTH_CHALLENGE after PAIR_ACK", true));
}

TEST_F(SessionHandshakeTest, AWindowPairsOnePhoneEvenWhenTwoProveItAtOnce) {
    // Two phones that scanned the same code pair side by side: one is paired, the other refused
    // with the pairing error, and only the first one's record is stored.
    DeviceIdentity other{"9A0B-OTHER-PHONE"};
    auto otherStore = std::make_shared<InMemoryPairedDeviceStore>();
    auto first = makeConnectedPair(TransportMode::lan);
    auto second = makeConnectedPair(TransportMode::lan);
    // Both servers share macStore and the guard, and run on threads of their own. Which phone wins
    // is left to timing, so the checks below are written for either result.
    Background serverA([&] { return runServer(first.a, window, now, false); });
    Background serverB([&] { return runServer(second.a, window, now, false); });
    Background phoneB([&] {
        return FennowSessionHandshake::performClientPairing(second.b, other, "Other", window, std::nullopt,
                                                            otherStore, false);
    });
    Outcome phoneA = capture([&] {
        return FennowSessionHandshake::performClientPairing(first.b, phone, "Pocket", window, std::nullopt,
                                                            phoneStore, false);
    });
    Outcome phoneBOut = phoneB.join();
    Outcome atMacA = serverA.join();
    Outcome atMacB = serverB.join();
    // The flags add up as numbers: 1 means exactly one session, 0 that both were refused and 2
    // that the window was used twice.
    EXPECT_EQ(atMacA.session.has_value() + atMacB.session.has_value(), 1) << atMacA.what << " / " << atMacB.what;
    EXPECT_EQ(phoneA.session.has_value() + phoneBOut.session.has_value(), 1);
    const Outcome& refused = phoneA.session ? phoneBOut : phoneA;
    EXPECT_EQ(refused.what, kFailed + "Invalid PIN or nonce");
    const Outcome& refusedAtMac = atMacA.session ? atMacB : atMacA;
    EXPECT_EQ(refusedAtMac.what, kFailed + "Invalid PIN or nonce");
    const auto stored = macStore->allDevices();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].deviceID, phoneA.session ? kPhoneID : other.deviceID());
    for (auto* pair : {&first, &second}) {
        pair->a->close();
        pair->b->close();
    }

    // A handshake that began while the used window was open is refused after a new window opened too.
    const PairingQRCodePayload used = window;
    window = PairingQRCodePayload::generate(mac, "Studio Mac", now, 120);
    DeviceIdentity late{"LATE-PHONE"};
    std::vector<std::string> outcomes;
    const PairingQRCodePayload& fresh = window;
    // The new window goes first, so that it has already paired a phone when the old one is tried.
    // The refusal then shows that the guard still remembers the earlier window.
    for (const PairingQRCodePayload* open : {&fresh, &used}) {
        auto pair = makeConnectedPair(TransportMode::lan);
        const DeviceIdentity& who = open == &fresh ? other : late;
        Background server([&] { return runServer(pair.a, *open, now, false); });
        Outcome client = capture([&] {
            return FennowSessionHandshake::performClientPairing(pair.b, who, "Phone", *open, std::nullopt,
                                                                std::make_shared<InMemoryPairedDeviceStore>(), false);
        });
        outcomes.push_back(server.join().what);
        pair.a->close();
        pair.b->close();
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"", kFailed + "Invalid PIN or nonce"}));
    EXPECT_FALSE(macStore->device("LATE-PHONE"));
}

// The window is read when the PAIR_REQUEST arrives: closed or expired since the HELLO refuses, opened
// since then pairs; every record a pairing stored is reported, also when the phone goes right after.
TEST_F(SessionHandshakeTest, TheWindowIsJudgedWhenTheRequestArrivesAndEveryStoredPairingIsReported) {
    enum class Change { closes, expires, opens, none };
    struct Case {
        const char* name;
        Change change;
        std::string failure;  // empty: paired (the phone then leaves before its challenge)
    };
    const Case cases[] = {
        {"closed after the HELLO", Change::closes, kFailed + "No active pairing window"},
        {"expired after the HELLO", Change::expires, "Pairing QR code has expired. Generate a new code on your Mac."},
        {"opened after the HELLO", Change::opens, kFailed + "Missing AUTH_CHALLENGE after PAIR_ACK"},
        {"open throughout", Change::none, kFailed + "Missing AUTH_CHALLENGE after PAIR_ACK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHandshakeGuard fresh;
        macStore = std::make_shared<InMemoryPairedDeviceStore>();
        auto open = std::make_shared<OpenPairingWindow>();
        if (c.change != Change::opens) open->set(window);
        // The server's thread reads this time while the test changes it, hence the atomic. Giving
        // the server a clock to ask, not a fixed time, is what lets the window expire in the
        // middle of a handshake.
        auto clock = std::make_shared<std::atomic<system_clock::time_point>>(now);
        auto reported = std::make_shared<std::atomic<int>>(0);
        // Window and time are handed over as functions, so the server can ask for them again when
        // it needs them. They capture shared pointers by value and do not depend on the variables
        // of this loop.
        ServerPairingWindow pairing{[open] { return open->get(); }, [clock] { return clock->load(); },
                                    [reported](const PairedDeviceRecord&) { ++*reported; }};

        auto [mine, theirs] = makeSocketPair();
        RawPeer phonePeer(theirs);
        auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.window");
        connection->start();
        Background server([&] {
            return FennowSessionHandshake::handleServerHandshake(connection, mac, "Studio Mac", pairing, macStore, true,
                                                                 fresh, 10s);
        });
        phonePeer.writeFrame(helloFrame());
        // Also the point of synchronisation: once the HELLO has arrived the server is past its
        // first step, and the change below falls between it and the PAIR_REQUEST.
        ASSERT_TRUE(phonePeer.readFrame());  // the server's HELLO: the connection is in
        switch (c.change) {
        case Change::closes: open->set(std::nullopt); break;
        case Change::expires: clock->store(now + 121s); break;
        case Change::opens: open->set(window); break;
        case Change::none: break;
        }
        phonePeer.writeFrame(frameOf(pairRequest()));
        const auto ack = phonePeer.readFrame();
        ::shutdown(phonePeer.fd(), SHUT_WR);
        const Outcome out = server.join();
        connection->close();
        EXPECT_EQ(out.what, c.failure);
        ASSERT_TRUE(ack);
        // The two rows that expect a missing AUTH_CHALLENGE are those in which the pairing went
        // through; the acknowledgement, the stored record and the single report all follow from
        // it.
        const bool paired = c.failure == kFailed + "Missing AUTH_CHALLENGE after PAIR_ACK";
        EXPECT_EQ(FennowMessage::decode(*ack).getIf<PairAckPayload>()->accepted, paired);
        EXPECT_EQ(macStore->device(kPhoneID).has_value(), paired);
        EXPECT_EQ(reported->load(), paired ? 1 : 0);
    }
}

// A window that paired a phone takes that phone (same id, same key) again, as its connection may have
// dropped after PAIR_ACK, and no other: another id, or the same id with another key, is refused.
TEST_F(SessionHandshakeTest, AWindowTakesItsPhoneAgainAfterItsConnectionDroppedButNoOther) {
    {
        auto [mine, theirs] = makeSocketPair();
        RawPeer phonePeer(theirs);
        auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.drop");
        connection->start();
        Background server([&] { return runServer(connection, window, now, true); });
        phonePeer.writeFrame(helloFrame());
        phonePeer.writeFrame(frameOf(pairRequest()));
        phonePeer.readFrame();  // server HELLO
        // Reading the acknowledgement before the shutdown ensures that the window is already used
        // by this phone when its connection goes.
        const auto ack = phonePeer.readFrame();
        ASSERT_TRUE(ack);
        EXPECT_TRUE(FennowMessage::decode(*ack).getIf<PairAckPayload>()->accepted);
        ::shutdown(phonePeer.fd(), SHUT_WR);
        EXPECT_EQ(server.join().what, kFailed + "Missing AUTH_CHALLENGE after PAIR_ACK");
        connection->close();
    }
    const DeviceIdentity otherKeySameID{kPhoneID};
    const DeviceIdentity otherID{"9A0B-OTHER-PHONE"};
    struct Case {
        const char* name;
        // A reference, so the identities have to be declared ahead of the table and live as long
        // as it does. The phone of the last row is thus the fixture's own, with the key that was
        // paired.
        const DeviceIdentity& who;
        bool pairs;
    };
    // The rightful phone comes last, so its success also shows that the two refusals before it did
    // not close the window to it.
    const Case cases[] = {
        {"the same id with another key", otherKeySameID, false},
        {"another phone", otherID, false},
        {"the same phone again", phone, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = makeConnectedPair(TransportMode::lan);
        Background server([&] { return runServer(pair.a, window, now, false); });
        const Outcome client = capture([&] {
            return FennowSessionHandshake::performClientPairing(pair.b, c.who, "Pocket", window, std::nullopt,
                                                                std::make_shared<InMemoryPairedDeviceStore>(), false);
        });
        const Outcome atMac = server.join();
        EXPECT_EQ(atMac.session.has_value(), c.pairs) << atMac.what;
        EXPECT_EQ(client.session.has_value(), c.pairs) << client.what;
        if (!c.pairs) {
            EXPECT_EQ(atMac.what, kFailed + "Invalid PIN or nonce");
        }
        pair.a->close();
        pair.b->close();
    }
    // One record in the store shows that the phone's second pairing replaced its entry and that
    // the other phone left none.
    EXPECT_EQ(macStore->allDevices().size(), 1u);
    EXPECT_EQ(macStore->device(kPhoneID)->publicKeyRaw, phone.publicKeyRaw()) << "another key replaced the phone's";
}

// Every other spelling of `b64`: the same characters with the unused bits of the last one set.
std::vector<std::string> respellings(const std::string& b64) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Counts the trailing "=" signs as the distance from the last other character to the end. The
    // input must hold at least one such character.
    const std::size_t padding = b64.size() - b64.find_last_not_of('=') - 1;
    // A base64 character carries six bits. One "=" means that two bytes were spread over three
    // characters, 18 bits for 16, which leaves two unused; two "=" mean one byte in two
    // characters, 12 bits for 8, which leaves four. Without padding none are unused.
    const unsigned unusedBits = padding == 1 ? 2 : padding == 2 ? 4 : 0;
    const std::size_t last = b64.size() - 1 - padding;
    const auto value = static_cast<unsigned>(alphabet.find(b64[last]));
    std::vector<std::string> out;
    // Goes through the values the unused bits can take other than zero: three for two bits,
    // fifteen for four, and none without padding, where the result is empty.
    for (unsigned extra = 1; extra < (1u << unusedBits); ++extra) {
        std::string other = b64;
        // In the regular spelling the unused bits are zero, so the OR changes nothing else. For a
        // last character "c", value 28, with two unused bits the results are 29, 30 and 31: "d",
        // "e" and "f".
        other[last] = alphabet[value | extra];
        out.push_back(other);
    }
    return out;
}

TEST_F(SessionHandshakeTest, AReplayedChallengeOfASuccessfulHandshakeIsRejectedHoweverItIsSpelled) {
    macStore->upsert(phoneRecordAtMac());
    // Created once and used for the attempts below, so the first sends the same signed challenge
    // that the later ones repeat.
    const auto state = MutualAuthHandshake::beginInitiator(phone, CryptoPrimitives::randomBytes(32));
    // Presents a challenge on a connection of its own, as someone repeating recorded frames would.
    // The guard is the fixture's, so it is the only thing that links one attempt with the next.
    // Both frames are written before the server runs, which lets the call stay on this thread.
    auto authenticate = [&](const AuthChallengePayload& challenge) {
        auto [mine, theirs] = makeSocketPair();
        RawPeer phonePeer(theirs);
        auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.replay");
        connection->start();
        phonePeer.writeFrame(helloFrame());
        phonePeer.writeFrame(FennowMessage::authChallenge(challenge).encodeFrame());
        Outcome out = capture([&] { return runServer(connection, std::nullopt, now, true); });
        if (out.session) out.session->channel->close();
        connection->close();
        return out;
    };
    EXPECT_TRUE(authenticate(state.challenge).session.has_value());
    // The signature is as valid as before; the guard's memory of the first handshake is the only
    // difference, and the refusal reads like that of a stranger.
    EXPECT_EQ(authenticate(state.challenge).what, "Untrusted peer device (" + kPhoneID + ").");

    // A 32-byte nonce ends in one "=": its last character has two unused bits, so three respellings.
    const std::vector<std::string> others = respellings(state.challenge.nonceB64);
    ASSERT_EQ(others.size(), 3u);
    for (const std::string& nonceB64 : others) {
        AuthChallengePayload respelled = state.challenge;
        respelled.nonceB64 = nonceB64;
        Outcome replay = authenticate(respelled);
        EXPECT_FALSE(replay.session.has_value()) << nonceB64;
        // A respelled nonce is turned away as malformed, so the attempt does not even count as a
        // repeated challenge.
        EXPECT_EQ(replay.what, kFailed + "Malformed auth challenge base64") << nonceB64;
    }
    // The guard itself keys on the bytes: a lenient spelling could never name a new challenge.
    EXPECT_TRUE(guard.hasSeenChallenge(kPhoneID, state.nonce));
}

TEST(ServerHandshakeGuardTest, ChallengeMemoryForgetsTheOldestBeyondItsSize) {
    auto n = [](std::size_t i) {
        const std::string text = "n" + std::to_string(i);
        return Bytes(text.begin(), text.end());
    };
    ServerHandshakeGuard guard;
    // The return value tells whether the challenge was new: true the first time, false for the
    // repeat. The memory is kept by device id, so the same nonce under another id is still unseen.
    EXPECT_TRUE(guard.rememberChallenge("a", n(0)));
    EXPECT_FALSE(guard.rememberChallenge("a", n(0)));
    EXPECT_FALSE(guard.hasSeenChallenge("b", n(0)));
    // Starts at 1 because one nonce is already remembered. With the ones added here the memory
    // holds exactly challengeMemorySize entries, and the first must still be among them.
    for (std::size_t i = 1; i < ServerHandshakeGuard::challengeMemorySize; ++i) {
        EXPECT_TRUE(guard.rememberChallenge("a", n(i)));
    }
    EXPECT_TRUE(guard.hasSeenChallenge("a", n(0)));
    // One entry more than the memory holds. Only the oldest may go, which is why the second oldest
    // is checked as well.
    EXPECT_TRUE(guard.rememberChallenge("a", Bytes{0xFF}));
    EXPECT_FALSE(guard.hasSeenChallenge("a", n(0)));
    EXPECT_TRUE(guard.hasSeenChallenge("a", n(1)));
}

// MARK: - Client failures

TEST_F(SessionHandshakeTest, ClientFailuresAgainstAScriptedMac) {
    const FennowFrame macHello =
        FennowMessage::hello({1, kMacID, "Studio Mac", DevicePlatform::macos, {}}).encodeFrame();
    const FennowFrame accepted =
        FennowMessage::pairAck({true, kMacID, mac.publicKeyBase64(), std::nullopt}).encodeFrame();
    const FennowFrame rejected =
        FennowMessage::pairAck({false, kMacID, mac.publicKeyBase64(), "No active pairing window"}).encodeFrame();
    // The acknowledgement says accepted, but its key belongs to another identity. The phone has to
    // compare it with the fingerprint from the scanned window and not rely on the flag.
    const FennowFrame wrongKey =
        FennowMessage::pairAck({true, kMacID, DeviceIdentity("impostor").publicKeyBase64(), std::nullopt})
            .encodeFrame();
    PairedDeviceRecord macRecord{kMacID, "Studio Mac", DevicePlatform::macos, mac.publicKeyRaw(),
                                 window.pairingSecret, std::nullopt, std::nullopt, std::nullopt, 0};

    // The scripted Mac reads one frame of the phone before each frame it sends, then, when the
    // phone has one more to send, reads that too before ending the stream.
    struct Row {
        const char* name;
        bool pairing;
        std::vector<FennowFrame> macSends;
        // True where the phone answers the last scripted frame or, in authentication, follows it
        // with its challenge. Reading that frame first keeps the end of the stream from overtaking
        // the phone's own send.
        bool phoneSendsAfterScript;
        std::string expectedWhat;
        // True only where a valid PAIR_ACK was received: the phone stores the Mac at that point,
        // before it has seen an AUTH_OK.
        bool macRecordStored;
    };
    const std::vector<Row> rows{
        {"no HELLO", true, {heartbeat(1).encodeFrame()}, false, kFailed + "Missing server HELLO", false},
        {"no PAIR_ACK", true, {macHello}, true, kFailed + "Missing PAIR_ACK", false},
        {"rejected with a reason", true, {macHello, rejected}, false, kFailed + "No active pairing window", false},
        {"key not matching the scanned fingerprint", true, {macHello, wrongKey}, false,
         kFailed + "Pairing rejected or fingerprint mismatch", false},
        {"no AUTH_OK after pairing", true, {macHello, accepted}, true, kFailed + "Missing AUTH_OK after pairing",
         true},
        {"no AUTH_OK for a known Mac", false, {macHello}, true, kFailed + "Missing AUTH_OK", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        phoneStore = std::make_shared<InMemoryPairedDeviceStore>();
        auto [mine, theirs] = makeSocketPair();
        RawPeer macPeer(theirs);
        auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.client");
        connection->start();
        Background client([&] {
            return row.pairing ? FennowSessionHandshake::performClientPairing(connection, phone, "Pocket", window,
                                                                              std::nullopt, phoneStore, true)
                               : FennowSessionHandshake::performClientAuth(connection, phone, "Pocket", macRecord,
                                                                           true);
        });
        // Keeps the two sides in step. In the row that ends with a missing PAIR_ACK, the Mac reads
        // the phone's HELLO, sends its own, then reads the PAIR_REQUEST below and stops.
        for (const FennowFrame& f : row.macSends) {
            EXPECT_TRUE(macPeer.readFrame().has_value());
            macPeer.writeFrame(f);
        }
        if (row.phoneSendsAfterScript) {
            EXPECT_TRUE(macPeer.readFrame().has_value());
        }
        ::shutdown(macPeer.fd(), SHUT_WR);
        Outcome out = client.join();
        EXPECT_EQ(out.what, row.expectedWhat);
        EXPECT_EQ(phoneStore->device(kMacID).has_value(), row.macRecordStored);
        connection->close();
    }
}

TEST_F(SessionHandshakeTest, ClientWhoseScannedFingerprintDiffersFailsAndTheServerSeesTheEnd) {
    PairingQRCodePayload forged = window;
    // Only the fingerprint is exchanged. Nonce and secret stay right, so the server accepts the
    // request and the phone is the one that breaks off.
    forged.publicKeyFingerprint = DeviceIdentity("impostor").fingerprintSHA256();
    auto pair = makeConnectedPair();
    Background server([&] { return runServer(pair.a, window, now, true); });
    Outcome client = capture([&] {
        return FennowSessionHandshake::performClientPairing(pair.b, phone, "Pocket", forged, std::nullopt,
                                                            phoneStore, true);
    });
    EXPECT_EQ(client.what, kFailed + "Pairing rejected or fingerprint mismatch");
    pair.b->close();  // the phone's caller closes on failure
    Outcome atMac = server.join();
    EXPECT_EQ(atMac.what, kFailed + "Missing AUTH_CHALLENGE after PAIR_ACK");
    EXPECT_TRUE(macStore->device(kPhoneID).has_value());  // stored before the acknowledgement
}

// MARK: - Time limit

TEST_F(SessionHandshakeTest, SilentPeersFailAtTheTimeLimitWithTheWaitingStepsFailure) {
    struct Case {
        const char* name;
        bool sendHello;
        std::string expected;
    };
    for (const Case& c : {Case{"silent from the start", false, kFailed + "Missing client HELLO"},
                          Case{"silent after HELLO", true, kFailed + "Connection closed before auth/pair"}}) {
        SCOPED_TRACE(c.name);
        auto [mine, theirs] = makeSocketPair();
        RawPeer phonePeer(theirs);
        auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.silent");
        connection->start();
        if (c.sendHello) phonePeer.writeFrame(helloFrame());
        // Runs on this thread, since the silent phone has nothing left to do. The error text
        // depends on the step that was waiting when the 400 milliseconds ran out.
        Outcome out = capture([&] { return runServer(connection, window, now, true, kShortLimit); });
        EXPECT_EQ(out.what, c.expected);
        EXPECT_TRUE(connection->isClosed());  // the limit closed the transport
        if (c.sendHello) {
            EXPECT_TRUE(phonePeer.readFrame().has_value());  // our HELLO went out before
        }
        EXPECT_FALSE(phonePeer.readFrame().has_value());                  // then the end of the stream
    }

    // The phone's side is bounded the same way.
    auto [mine, theirs] = makeSocketPair();
    RawPeer macPeer(theirs);
    auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.silent");
    connection->start();
    // The Mac's end of the pair stays open and unused, so only the phone's own limit can end this
    // call.
    Outcome out = capture([&] {
        return FennowSessionHandshake::performClientPairing(connection, phone, "Pocket", window, std::nullopt,
                                                            phoneStore, true, kShortLimit);
    });
    EXPECT_EQ(out.what, kFailed + "Missing server HELLO");
}

// A store whose operations wait until the test releases them (a keychain showing a prompt).
class StalledStore final : public PairedDeviceStoring {
public:
    // The comma operator runs wait() first and then yields the empty result, so nothing is
    // returned before the release.
    std::vector<PairedDeviceRecord> allDevices() override { return wait(), std::vector<PairedDeviceRecord>{}; }
    std::optional<PairedDeviceRecord> device(const std::string&) override { return wait(), std::nullopt; }
    void upsert(const PairedDeviceRecord&) override { wait(); }
    void remove(const std::string&) override { wait(); }
    // The flag is set under the mutex, so a thread that is just about to sleep cannot miss it. It
    // is never reset: after the release, later calls pass straight through.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    void wait() {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping and after each wake-up, which covers both a
        // release that came earlier and a wake-up without cause.
        cv_.wait(lock, [&] { return released_; });
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

TEST_F(SessionHandshakeTest, AStoreThatDoesNotAnswerCannotHoldTheHandshakePastItsLimit) {
    // One store serves both cases and is released only after the loop, so neither handshake gets
    // an answer and only the limit can end it.
    auto stalled = std::make_shared<StalledStore>();
    struct Case {
        const char* name;
        std::function<std::vector<FennowFrame>(SessionHandshakeTest&)> script;
    };
    for (const Case& c : {Case{"lookup of a known phone",
                               [](SessionHandshakeTest& t) { return std::vector{t.helloFrame(), t.challengeFrame(t.phone)}; }},
                          Case{"storing a new pairing", [](SessionHandshakeTest& t) {
                                   return std::vector{t.helloFrame(), t.frameOf(t.pairRequest())};
                               }}}) {
        SCOPED_TRACE(c.name);
        auto [mine, theirs] = makeSocketPair();
        RawPeer phonePeer(theirs);
        auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.stalled");
        connection->start();
        // The scripts stop at the frame that makes the server turn to its store, the challenge for
        // the lookup and the PAIR_REQUEST for the write.
        for (const FennowFrame& f : c.script(*this)) phonePeer.writeFrame(f);
        Outcome out = capture([&] {
            return FennowSessionHandshake::handleServerHandshake(connection, mac, "Studio Mac", window, stalled, now,
                                                                 true, guard, kShortLimit);
        });
        EXPECT_EQ(out.what, kFailed + "Paired-device store did not answer in time");
        EXPECT_TRUE(connection->isClosed());
    }
    stalled->release();  // the abandoned store calls finish on their own
}

}  // namespace
}  // namespace fennow

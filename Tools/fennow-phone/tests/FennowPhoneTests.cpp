// fennow-phone run as a subprocess against the companion's side built from the shared modules: a
// LAN listener keyed like the companion's, the server handshake and an in-memory paired-device
// store. Everything stays on 127.0.0.1.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FennowConcurrency/Task.h"
#include "FennowCrypto/FennowCryptoLabels.h"
#include "FennowCrypto/InMemoryPairedDeviceStore.h"
#include "FennowCrypto/PairingQRCodePayload.h"
#include "FennowPlatform/DnsSdInMemory.h"
#include "FennowProtocol/MediaTransferAssembler.h"
#include "FennowTransport/FennowSessionHandshake.h"
#include "FennowTransport/NWFennowServer.h"
#include "FennowTransport/NWListener.h"
#include "FennowTransport/NWTLSConnection.h"
#include "NWThreadsEnd.h"
#include "PhoneProcess.h"

namespace fennow {

// Readable failures: a message shows as its type and payload.
inline void PrintTo(const FennowMessage& message, std::ostream* out) {
    // The text goes through encodeFrame, so a failed comparison prints the payload as it would be
    // framed, cut to 200 bytes to keep large media chunks from flooding the log.
    const auto frame = message.encodeFrame();
    *out << toString(message.messageType()) << " "
         << std::string(frame.payload.begin(), frame.payload.end()).substr(0, 200);
}

}  // namespace fennow

namespace fennow::phone {
namespace {

using namespace std::chrono_literals;
using testing::PhoneProcess;

// The bound on the waits below. It exceeds the 10 s given to the server handshake, so a stalled
// handshake can report its own failure before session() complains.
constexpr auto kGuard = 15s;

// The companion side's connection threads end once the tests let go: the process must not exit while
// one of them still releases OpenSSL state.
[[maybe_unused]] ::testing::Environment* const kThreadsEnd =
    ::testing::AddGlobalTestEnvironment(new fennow::testing::NWThreadsEndEnvironment(kGuard));

// Counts finished lines: text after the last newline adds nothing, so a readUntil predicate built
// on this does not fire on a half-printed JSON line.
std::ptrdiff_t countLines(const std::string& output) { return std::count(output.begin(), output.end(), '\n'); }

// Takes the next element but gives up after `guard`. A second task sleeps for that long and then
// requests stop on the token that next() waits with. An empty result can therefore mean that the
// stream ended or that time ran out; messagesUntilClosed() tells the two apart with isFinished().
template <typename T>
std::optional<T> nextWithin(const std::shared_ptr<AsyncStream<T>>& stream, std::chrono::steady_clock::duration guard = kGuard) {
    std::stop_source stop;
    Task watchdog([stop, guard](std::stop_token token) mutable {
        if (sleepFor(token, guard)) stop.request_stop();
    });
    return stream->next(stop.get_token());
}

// The listener's key is derived from the same pairing secret that the window's URI carries to the
// phone, under the shared TLS-PSK label. A different secret or label would give the two ends
// different keys.
TLSPSKMaterial lanMaterial(const Bytes& pairingSecret) {
    return TLSPSKMaterial(pairingSecret, FennowCryptoLabels::tlsPSKContext);
}

/// The companion's side of one connection: a listener holding `materials`, the first accepted
/// connection and the server handshake on it (with `window` as the open pairing window).
class Companion {
public:
    // The listener is up before the constructor returns, so `port` can go straight into the
    // phone's arguments. The handshake runs on its own thread, because the test still has to start
    // the phone that connects. `guard` is captured by reference and must outlive this object; the
    // other captures are copies.
    Companion(const DeviceIdentity& mac, const std::vector<TLSPSKMaterial>& materials,
              std::optional<PairingQRCodePayload> window, std::shared_ptr<PairedDeviceStoring> store,
              ServerHandshakeGuard& guard, std::optional<std::string> advertisedName = std::nullopt) {
        // Advertised through the system's DNS-SD daemon when named, else nowhere.
        NWFennowServerOptions options;
        options.dnsSd = advertisedName ? DnsSd::system() : InMemoryDnsSd::create();
        server_ = NWFennowServer::create(materials, 0, false, advertisedName, mac.deviceID(), options);
        // The server was created with port 0, which leaves the choice to the system, so the number
        // to hand out is the one returned here.
        port = server_->startAndWaitUntilReady(5);
        handshake_ = std::async(std::launch::async, [server = server_, mac, window, store, &guard]()
                                                        -> std::optional<AuthenticatedFennowSession> {
            // One connection is taken and no more. The result is empty if the server stops before
            // a phone comes, which is how a Companion nobody connected to gets its task to end.
            const auto accepted = server->acceptedConnections()->next();
            if (!accepted) return std::nullopt;
            try {
                return FennowSessionHandshake::handleServerHandshake(*accepted, mac, "Studio Desk", window, store,
                                                                     std::chrono::system_clock::now(), false, guard,
                                                                     10s);
            } catch (const std::exception&) {
                (*accepted)->close();
                // A refused or broken handshake becomes an empty session instead of an exception
                // rethrown by get(), so tests can state with EXPECT_FALSE that a phone was turned
                // away.
                return std::nullopt;
            }
        });
    }

    // The order matters: stopping the server releases a task still waiting for a connection, and
    // only then can the wait return. The wait also keeps the captured guard reference valid until
    // the task is over. A session nobody asked for through session() stays inside the future.
    ~Companion() {
        server_->stop();
        if (handshake_.valid()) handshake_.wait();
        if (session_) session_->channel->close();
    }

    /// The session once the handshake is over; nullopt when it failed.
    const std::optional<AuthenticatedFennowSession>& session() {
        // get() may be called once per future and leaves it invalid, so the first call moves the
        // result into session_ and later calls return that. The wait_for check merely records a
        // late handshake; get() would still block until it ends.
        if (handshake_.valid()) {
            EXPECT_EQ(handshake_.wait_for(kGuard), std::future_status::ready);
            session_ = handshake_.get();
        }
        return session_;
    }

    /// Every message until the phone closes the session.
    std::vector<FennowMessage> messagesUntilClosed() {
        std::vector<FennowMessage> messages;
        // After a failed handshake there is no channel to read, and the empty vector lets the
        // caller's comparison fail with a visible difference.
        if (!session()) return messages;
        const auto stream = session_->channel->incomingMessages();
        while (auto message = nextWithin(stream)) messages.push_back(std::move(*message));
        // The loop above also stops when the guard runs out. Without this check a phone that hangs
        // after its last message would look like one that closed properly.
        EXPECT_TRUE(stream->isFinished()) << "the phone did not close the session";
        return messages;
    }

    std::uint16_t port = 0;

private:
    std::shared_ptr<NWFennowServer> server_;
    // Valid from construction until session() takes the result; the destructor and session() both
    // use valid() to see which state they are in.
    std::future<std::optional<AuthenticatedFennowSession>> handshake_;
    std::optional<AuthenticatedFennowSession> session_;
};

// parse throws on a missing, empty or malformed file, which fails the test that asked for it.
nlohmann::json readJSON(const std::filesystem::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

// Parses newline-terminated lines and drops an unterminated tail. For "{}\n{" the first newline is
// at 2, so "{}" is parsed and start becomes 3; no further newline is found and the loop ends with
// one object. A line that isn't JSON throws.
std::vector<nlohmann::json> jsonLines(const std::string& output) {
    std::vector<nlohmann::json> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = output.find('\n', start);
        if (end == std::string::npos) break;
        lines.push_back(nlohmann::json::parse(output.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

// Holds both ends' lasting state for one test: the phone's in identityFile, the companion's in
// macStore. Companions and phone processes come and go within a test, and what pairing left in
// these two places is what lets a later pair of them recognise each other.
class FennowPhone : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/fennow-phone-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        identityFile = (dir / "phone.json").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    PairingQRCodePayload openWindow() const {
        return PairingQRCodePayload::generate(mac, "Studio Desk", std::chrono::system_clock::now(), 120);
    }

    // Companion receives a copy of the window, so addresses that a test adds to its own copy
    // afterwards reach the URI without changing the companion's side.
    std::unique_ptr<Companion> pairingCompanion(const PairingQRCodePayload& window) {
        return std::make_unique<Companion>(mac, std::vector{lanMaterial(window.pairingSecret)}, window, macStore, guard);
    }

    /// A companion that serves the phones it paired with (no pairing window).
    std::unique_ptr<Companion> knownPhonesCompanion() {
        // One key per stored phone, collected when the companion is created. A phone paired after
        // this call is not covered by the listener.
        std::vector<TLSPSKMaterial> materials;
        for (const auto& record : macStore->allDevices()) materials.push_back(lanMaterial(record.pairingSecret));
        return std::make_unique<Companion>(mac, materials, std::nullopt, macStore, guard);
    }

    /// fennow-phone as a known phone reading its script from stdin, and the companion's end of its session.
    struct ScriptedPhone {
        // Members are destroyed in reverse order, so the phone process goes before the companion
        // it is connected to.
        std::unique_ptr<Companion> companion;
        std::unique_ptr<PhoneProcess> process;
        std::shared_ptr<EncryptedFennowChannel> channel;
        std::shared_ptr<AsyncStream<FennowMessage>> stream;
    };
    std::optional<ScriptedPhone> scriptedPhone() {
        pairPhone();
        // An ASSERT inside pairPhone() returns from that function alone, so the failure has to be
        // looked up here before going on with an unpaired phone.
        if (::testing::Test::HasFatalFailure()) return std::nullopt;
        ScriptedPhone scripted;
        scripted.companion = knownPhonesCompanion();
        scripted.process = std::make_unique<PhoneProcess>(std::vector<std::string>{
            "--identity", identityFile, "--port", std::to_string(scripted.companion->port), "--script", "-"});
        // session() waits for the handshake, so a caller that gets a value can send on the channel
        // at once.
        if (!scripted.companion->session()) return std::nullopt;
        scripted.channel = scripted.companion->session()->channel;
        scripted.stream = scripted.channel->incomingMessages();
        return scripted;
    }

    /// Pairs fennow-phone from a URI carrying the listener's address.
    void pairPhone() {
        auto window = openWindow();
        auto companion = pairingCompanion(window);
        // The port is known only once the listener runs, so the address is filled in after the
        // companion exists and before toURI() encodes the window.
        window.directHosts = {"127.0.0.1"};
        window.directPort = companion->port;
        PhoneProcess phone({"--identity", identityFile, "--uri", window.toURI()});
        ASSERT_EQ(phone.wait(), 0);
        ASSERT_TRUE(companion->session());
    }

    std::filesystem::path dir;
    std::string identityFile;
    // One identity for the whole test: the phone stores this device ID while pairing and meets the
    // same companion again when it returns.
    DeviceIdentity mac{"6D3E2B5A-0C1F-4A7B-9E8D-DESK"};
    std::shared_ptr<InMemoryPairedDeviceStore> macStore = std::make_shared<InMemoryPairedDeviceStore>();
    // Shared by all companions of a test and passed by reference, so it lives in the fixture,
    // which outlasts the companions local to the test body.
    ServerHandshakeGuard guard;
};

TEST_F(FennowPhone, PairsByURIOrPINThenComesBackAsAKnownPhone) {
    enum class Route { uriWithAddress, pinWithHostAndPort };
    for (const Route route : {Route::uriWithAddress, Route::pinWithHostAndPort}) {
        SCOPED_TRACE(route == Route::uriWithAddress ? "URI with address" : "PIN with host and port");
        // Both sides start blank for each route. With the old identity file or the old store, the
        // second route would meet an existing pairing, and the check for exactly one stored device
        // would no longer speak about this route.
        std::filesystem::remove(identityFile);
        macStore = std::make_shared<InMemoryPairedDeviceStore>();
        {
            // The inner scope ends the pairing companion and its listener before the known-phone
            // part begins, so the second connection can't be served by the open window.
            auto window = openWindow();
            auto companion = pairingCompanion(window);
            std::vector<std::string> arguments{"--identity", identityFile, "--name", "Pocket"};
            if (route == Route::uriWithAddress) {
                window.directHosts = {"127.0.0.1"};
                window.directPort = companion->port;
                arguments.insert(arguments.end(), {"--uri", window.toURI()});
            } else {
                // This URI has no address in it, since directHosts and directPort are left unset;
                // the phone has to take both from its options.
                arguments.insert(arguments.end(), {"--uri", window.toURI(), "--pin", window.deriveSixDigitPIN(),
                                                   "--host", "127.0.0.1", "--port", std::to_string(companion->port)});
            }
            PhoneProcess phone(arguments);
            ASSERT_EQ(phone.wait(), 0);
            ASSERT_TRUE(companion->session());
            EXPECT_EQ(companion->session()->peerRecord.displayName, "Pocket");
        }

        struct stat info {};
        ASSERT_EQ(::stat(identityFile.c_str(), &info), 0);
        // The mask strips the file type bits from st_mode and leaves the permissions, here read
        // and write for the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file holds the private key and the pairing secret";
        const auto stored = readJSON(identityFile);
        EXPECT_EQ(stored["companion"]["deviceID"], mac.deviceID());
        ASSERT_EQ(macStore->allDevices().size(), 1u);
        EXPECT_EQ(macStore->allDevices().front().deviceID, stored["device_id"]);

        // Later, without a pairing window: the stored host and a new port.
        auto companion = knownPhonesCompanion();
        // No --host is given: the address has to come from what pairing stored. The port must be
        // passed because this listener was given a new one.
        PhoneProcess phone({"--identity", identityFile, "--port", std::to_string(companion->port)});
        EXPECT_EQ(phone.wait(), 0);
        ASSERT_TRUE(companion->session()) << "the known-phone handshake failed";
        EXPECT_EQ(companion->session()->peerRecord.deviceID, stored["device_id"]);
        EXPECT_EQ(readJSON(identityFile)["private_key_b64"], stored["private_key_b64"]) << "same identity";
    }
}

// Each kind of failure has its own exit code: 2 for bad arguments, 4 without a pairing, 5 for a
// rejected URI, 6 when no connection is made, 7 for a refused pairing and 8 for a refused known
// phone. The last block pairs the phone and so writes the identity file, which is why it follows
// the checks that the file is absent.
TEST_F(FennowPhone, ExitCodesTellFailuresApart) {
    // Generated an hour in the past with the same lifetime value that openWindow() uses, so the
    // URI is well formed and its age is the reason for the refusal.
    const auto expired = PairingQRCodePayload::generate(mac, "Studio Desk",
                                                        std::chrono::system_clock::now() - 1h, 120);
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int code;
    };
    // These fail before any connection is needed, so no companion runs. The "never paired" row
    // shows the order of the checks: port 9 is given, yet the missing pairing (4) is reported and
    // not a failed connection (6).
    const std::vector<Case> cases{
        {"no identity file option", {"--uri", openWindow().toURI()}, 2},
        {"a PIN alone", {"--identity", identityFile, "--pin", "123456", "--port", "9"}, 2},
        {"a bad script line", {"--identity", identityFile, "--key", "enter"}, 2},
        {"not a pairing URI", {"--identity", identityFile, "--uri", "talvix-fennow://pair?v=1"}, 5},
        {"an expired URI", {"--identity", identityFile, "--uri", expired.toURI()}, 5},
        {"never paired", {"--identity", identityFile, "--port", "9"}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PhoneProcess phone(c.arguments);
        EXPECT_EQ(phone.wait(), c.code);
        EXPECT_FALSE(std::filesystem::exists(identityFile)) << "nothing stored on failure";
    }

    {
        SCOPED_TRACE("nobody listening");
        auto window = openWindow();
        // A listener is opened and torn down to learn a port that was free a moment ago; a fixed
        // number could belong to another program.
        std::uint16_t closedPort = 0;
        {
            auto companion = pairingCompanion(window);
            closedPort = companion->port;
        }
        PhoneProcess phone({"--identity", identityFile, "--uri", window.toURI(), "--host", "127.0.0.1", "--port",
                            std::to_string(closedPort), "--timeout", "3"});
        EXPECT_EQ(phone.wait(), 6);
    }
    {
        SCOPED_TRACE("the pairing window closed while the listener still held its key");
        const auto window = openWindow();
        // The listener has the right key but no window, so the TLS connection succeeds and the
        // handshake is what refuses. That separates code 7 from the unreachable case above.
        Companion companion(mac, {lanMaterial(window.pairingSecret)}, std::nullopt, macStore, guard);
        PhoneProcess phone({"--identity", identityFile, "--uri", window.toURI(), "--host", "127.0.0.1", "--port",
                            std::to_string(companion.port)});
        EXPECT_EQ(phone.wait(), 7);
        EXPECT_FALSE(companion.session());
        EXPECT_FALSE(std::filesystem::exists(identityFile));
    }
    {
        SCOPED_TRACE("the companion forgot the phone but still holds its key");
        pairPhone();
        const auto record = macStore->allDevices().front();
        // The key comes from the real record while the store handed over is a new, empty one. TLS
        // succeeds and the lookup of the phone fails, which gives 8 instead of 6.
        Companion companion(mac, {lanMaterial(record.pairingSecret)}, std::nullopt,
                            std::make_shared<InMemoryPairedDeviceStore>(), guard);
        PhoneProcess phone({"--identity", identityFile, "--port", std::to_string(companion.port)});
        EXPECT_EQ(phone.wait(), 8);
        EXPECT_FALSE(companion.session());
    }
}

TEST_F(FennowPhone, ScriptArrivesAsPreeditsCommitsKeysAndClipboard) {
    ASSERT_NO_FATAL_FAILURE(pairPhone());
    const auto script = dir / "dictation.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the phone opens it.
    std::ofstream(script) << "# a correction of an earlier word, then a commit after silence\n"
                             "preedit hello big\n"
                             "preedit hello bog\n"
                             "preedit hello big world\n"
                             "commit\n"
                             "dictate one two\n"
                             "key return\n"
                             "preedit line\n"
                             "commit newline\n"
                             "clipboard copied text\n";
    auto companion = knownPhonesCompanion();
    PhoneProcess phone({"--identity", identityFile, "--port", std::to_string(companion->port), "--rate", "200",
                        "--script", script.string()});
    // Reads until the phone closes the session, so the list is complete before the exit code is
    // checked.
    const auto messages = companion->messagesUntilClosed();
    EXPECT_EQ(phone.wait(), 0);

    // Preedits carry utterance, revision, text and cursor. The first utterance reaches revision 3
    // and its plain commit repeats 3, while "commit newline" takes the next revision: one preedit,
    // then 2. "dictate one two" grows word by word and commits by itself. The key and the
    // clipboard push use up no utterance number, so "line" is utterance 3.
    const std::vector<FennowMessage> expected{
        FennowMessage::textPreeditUpdate({1, 1, "hello big", 9}),
        FennowMessage::textPreeditUpdate({1, 2, "hello bog", 9}),
        FennowMessage::textPreeditUpdate({1, 3, "hello big world", 15}),
        FennowMessage::textCommit({1, 3, "hello big world", false}),
        FennowMessage::textPreeditUpdate({2, 1, "one", 3}),
        FennowMessage::textPreeditUpdate({2, 2, "one two", 7}),
        FennowMessage::textCommit({2, 2, "one two", false}),
        FennowMessage::keyEvent({FennowKeyCode::return_, false}),
        FennowMessage::textPreeditUpdate({3, 1, "line", 4}),
        FennowMessage::textCommit({3, 2, "line", true}),
        FennowMessage::clipboardPush({ClipboardContentType::text, "copied text"}),
    };
    // Comparing whole vectors also catches extra, missing or reordered messages.
    EXPECT_EQ(messages, expected);

    // Character by character, never cutting a character's bytes apart.
    auto next = knownPhonesCompanion();
    PhoneProcess byCharacter({"--identity", identityFile, "--port", std::to_string(next->port), "--rate", "200",
                              "--by", "char", "--dictate", "n\u00e9 ok"});
    const auto grown = next->messagesUntilClosed();
    EXPECT_EQ(byCharacter.wait(), 0);
    const std::vector<FennowMessage> expectedGrowth{
        FennowMessage::textPreeditUpdate({1, 1, "n", 1}),
        FennowMessage::textPreeditUpdate({1, 2, "n\u00e9", 2}),
        FennowMessage::textPreeditUpdate({1, 3, "n\u00e9 ", 3}),
        FennowMessage::textPreeditUpdate({1, 4, "n\u00e9 o", 4}),
        FennowMessage::textPreeditUpdate({1, 5, "n\u00e9 ok", 5}),
        FennowMessage::textCommit({1, 5, "n\u00e9 ok", false}),
    };
    EXPECT_EQ(grown, expectedGrowth);
}

TEST_F(FennowPhone, FileArrivesByteExactAndRepliesArePrintedAsJSONLines) {
    ASSERT_NO_FATAL_FAILURE(pairPhone());
    // Pseudo-random bytes make a lost, repeated or swapped chunk show up in the comparison, and
    // the fixed seed gives the same file on every run.
    Bytes content(150'000);
    std::mt19937 random(7);
    for (auto& byte : content) byte = static_cast<std::uint8_t>(random());
    const auto photo = dir / "photo.png";
    std::ofstream(photo, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                 static_cast<std::streamsize>(content.size()));

    auto companion = knownPhonesCompanion();
    PhoneProcess phone({"--identity", identityFile, "--port", std::to_string(companion->port), "--file",
                        photo.string(), "--wait-ack"});
    ASSERT_TRUE(companion->session());
    const auto channel = companion->session()->channel;
    const auto stream = channel->incomingMessages();

    auto begin = nextWithin(stream);
    ASSERT_TRUE(begin && begin->is<MediaBeginPayload>());
    const auto metadata = *begin->getIf<MediaBeginPayload>();
    EXPECT_EQ(metadata.kind, MediaKind::image);
    // The content is noise with no PNG header, so this type has to come from the file name.
    EXPECT_EQ(metadata.mimeType, "image/png");
    EXPECT_EQ(metadata.filename, "photo.png");
    const auto destination = dir / "received" / metadata.filename;
    std::filesystem::path saved;
    {
        // The inner scope destroys the assembler before the saved file is read back.
        MediaTransferAssembler assembler(metadata, destination);
        while (auto message = nextWithin(stream)) {
            if (const auto* chunk = message->getIf<MediaChunkPayload>()) {
                assembler.appendChunk(chunk->transferID, chunk->data);
            } else {
                // After the begin message only chunks and one end are accepted. If the stream
                // stops early, `saved` stays empty and the content comparison below fails.
                ASSERT_TRUE(message->is<MediaEndPayload>());
                saved = assembler.finalize(*message->getIf<MediaEndPayload>());
                break;
            }
        }
    }
    std::ifstream in(saved, std::ios::binary);
    // istreambuf_iterator reads raw characters without skipping whitespace, as a byte comparison
    // needs. The parentheses around the first argument keep the line from being parsed as a
    // function declaration.
    const Bytes received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(received, content);

    // The recoverable error goes first on purpose: the phone must print it and keep waiting, since
    // the second line expected below is the acknowledgement that follows.
    channel->send(FennowMessage::error({FennowErrorCode::internalError, "cache folder missing", true}));
    channel->send(FennowMessage::mediaAck(
        {metadata.transferID, MediaAckStatus::injected, saved.string(), MediaInjectAction::clipboardPaste}));
    EXPECT_EQ(phone.wait(), 0) << "the acknowledgement ends wait-ack";

    const auto lines = jsonLines(phone.output());
    ASSERT_EQ(lines.size(), 2u) << phone.output();
    // Comparing parsed objects makes key order and spacing irrelevant, while the field names and
    // the words for the enum values are still pinned down.
    EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"type":"error","code":"internal","message":"cache folder missing",
                                                  "recoverable":true})"));
    EXPECT_EQ(lines[1], (nlohmann::json{{"type", "mediaAck"},
                                        {"transfer_id", metadata.transferID},
                                        {"status", "injected"},
                                        {"saved_path", saved.string()},
                                        {"inject_action", "clipboard_paste"}}));
}

TEST_F(FennowPhone, AnAbandonedSendStopsAfterItsFirstChunkWithoutAnEnd) {
    ASSERT_NO_FATAL_FAILURE(pairPhone());
    const auto big = dir / "big.bin";
    // 10,000 bytes in chunks of 1024 would take ten chunks, nine full ones and one of 784, so a
    // single chunk for transfer 1 shows that the send really stopped. The small file's 9 bytes fit
    // in one chunk.
    std::ofstream(big, std::ios::binary) << std::string(10'000, 'x');
    const auto small = dir / "small.txt";
    std::ofstream(small) << "after it\n";
    auto companion = knownPhonesCompanion();
    PhoneProcess phone({"--identity", identityFile, "--port", std::to_string(companion->port), "--chunk-size", "1024",
                        "--script", "-"});
    // The lines can be written before the session exists; they wait in the pipe until the phone
    // reads its script.
    phone.writeInput("abandon-file " + big.string() + "\nfile " + small.string() + "\n");
    ASSERT_TRUE(companion->session());
    const auto stream = companion->session()->channel->incomingMessages();
    std::vector<std::pair<MessageType, std::uint32_t>> seen;  // message type and transfer id
    // The first end message stops the loop. If the abandoned transfer sent one, the loop would
    // break there, the entries for transfer 2 would be missing and the comparison would fail.
    while (auto message = nextWithin(stream)) {
        if (const auto* begin = message->getIf<MediaBeginPayload>()) seen.emplace_back(message->messageType(), begin->transferID);
        if (const auto* chunk = message->getIf<MediaChunkPayload>()) seen.emplace_back(message->messageType(), chunk->transferID);
        if (const auto* end = message->getIf<MediaEndPayload>()) {
            seen.emplace_back(message->messageType(), end->transferID);
            break;
        }
    }
    EXPECT_EQ(seen, (std::vector<std::pair<MessageType, std::uint32_t>>{{MessageType::mediaBegin, 1},
                                                                          {MessageType::mediaChunk, 1},
                                                                          {MessageType::mediaBegin, 2},
                                                                          {MessageType::mediaChunk, 2},
                                                                          {MessageType::mediaEnd, 2}}));
    // End of input is the end of the script, after which the phone finishes with 0.
    phone.closeInput();
    EXPECT_EQ(phone.wait(), 0);
}

TEST_F(FennowPhone, EndedSessionAndMissingAcknowledgementHaveTheirOwnCodes) {
    ASSERT_NO_FATAL_FAILURE(pairPhone());
    {
        SCOPED_TRACE("the companion closes while the phone waits for script lines on stdin");
        auto companion = knownPhonesCompanion();
        PhoneProcess phone({"--identity", identityFile, "--port", std::to_string(companion->port), "--script", "-"});
        phone.writeInput("preedit still talking\n");
        ASSERT_TRUE(companion->session());
        const auto stream = companion->session()->channel->incomingMessages();
        // Waiting for this message makes sure the phone is past the handshake and reading its
        // script when the channel closes.
        EXPECT_TRUE(nextWithin(stream)) << "the preedit arrives";
        companion->session()->channel->close();
        // Standard input is still open here, so the closed session is what has to end the phone.
        EXPECT_EQ(phone.wait(), 9);
    }
    {
        SCOPED_TRACE("no acknowledgement comes");
        const auto file = dir / "notes.txt";
        std::ofstream(file) << "some notes\n";
        auto companion = knownPhonesCompanion();
        // The companion stays in scope and sends nothing, so the session remains open while the
        // limit runs out; the result is 10 and not the 9 of an ended session.
        PhoneProcess phone({"--identity", identityFile, "--port", std::to_string(companion->port), "--file",
                            file.string(), "--wait-ack=300"});
        EXPECT_EQ(phone.wait(), 10);
    }
}

TEST_F(FennowPhone, SecureInputAtTheCompanionHoldsBackTextAndKeys) {
    auto scripted = scriptedPhone();
    ASSERT_TRUE(scripted);
    auto& phone = *scripted->process;
    const auto& channel = scripted->channel;
    const auto& stream = scripted->stream;

    channel->send(FennowMessage::hostContextUpdate({"org.example.Login", "Login", false, true, true}));
    // The context update arrives over the network and the script over stdin, with no order between
    // them. Waiting for the printed line makes sure the phone knows about Secure Input before it
    // reads the text.
    phone.readUntil([&](const std::string& output) { return countLines(output) >= 1; });
    // The clipboard push marks the point where the phone has handled the lines before it.
    phone.writeInput("preedit my password\nkey return\nclipboard marker\n");
    // Messages arrive in order, so receiving the marker first proves that nothing was sent for the
    // two earlier lines, without waiting for a timeout.
    const auto first = nextWithin(stream);
    EXPECT_EQ(first, FennowMessage::clipboardPush({ClipboardContentType::text, "marker"}))
        << "nothing typed while Secure Input was on reaches the companion";

    channel->send(FennowMessage::hostContextUpdate({"org.example.Editor", "Editor", false, false, true}));
    phone.readUntil([&](const std::string& output) { return countLines(output) >= 2; });
    phone.writeInput("preedit hello\n");
    // Utterance 1, revision 1: the held-back preedit used up no number.
    EXPECT_EQ(nextWithin(stream), FennowMessage::textPreeditUpdate({1, 1, "hello", 5}));
    phone.closeInput();
    EXPECT_EQ(phone.wait(), 0);

    const auto lines = jsonLines(phone.output());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["type"], "hostContextUpdate");
    EXPECT_EQ(lines[0]["secure_input_enabled"], true);
}

// The companion commits live text on its own (its input method went away): the phone folds it, and the
// script's later lines for the same utterance go on with only the rest.
TEST_F(FennowPhone, AfterTheCompanionCommittedLiveTextOnlyTheRestOfTheUtteranceIsSent) {
    auto scripted = scriptedPhone();
    ASSERT_TRUE(scripted);
    auto& phone = *scripted->process;
    const auto& channel = scripted->channel;
    const auto& stream = scripted->stream;

    phone.writeInput("preedit alpha beta\n");
    EXPECT_EQ(nextWithin(stream), FennowMessage::textPreeditUpdate({1, 1, "alpha beta", 10}));
    channel->send(FennowMessage::utteranceCommitted({1, CommitReason::macInterrupt}));
    // The printed notice shows that the phone has handled the commit; without this wait the next
    // preedit could be processed as more of utterance 1.
    phone.readUntil([&](const std::string& output) { return countLines(output) >= 1; });
    phone.writeInput("preedit alpha beta gamma\npreedit alpha beta gamma delta\ncommit\npreedit alpha beta again\n");
    // The script line repeats the whole text, and the committed "alpha beta" is cut off its front.
    // The space stays, so " gamma" has cursor 6 and joins the committed text correctly, under the
    // new utterance number 2.
    EXPECT_EQ(nextWithin(stream), FennowMessage::textPreeditUpdate({2, 1, " gamma", 6}));
    EXPECT_EQ(nextWithin(stream), FennowMessage::textPreeditUpdate({2, 2, " gamma delta", 12}));
    EXPECT_EQ(nextWithin(stream), FennowMessage::textCommit({2, 2, " gamma delta", false}));
    // The text starts with the folded words again, but the commit ended that utterance, so nothing
    // is cut off: all 16 characters are sent.
    EXPECT_EQ(nextWithin(stream), FennowMessage::textPreeditUpdate({3, 1, "alpha beta again", 16}))
        << "a new utterance after the commit is sent whole";

    // The notice crosses a newer revision: the phone folds all it sent, and its commit sends nothing.
    channel->send(FennowMessage::utteranceCommitted({3, CommitReason::macInterrupt}));
    phone.readUntil([&](const std::string& output) { return countLines(output) >= 2; });
    phone.writeInput("commit\nclipboard marker\n");
    // As nothing remained after folding, the marker must come next; an empty commit would show up
    // here instead.
    EXPECT_EQ(nextWithin(stream), FennowMessage::clipboardPush({ClipboardContentType::text, "marker"}));
    phone.closeInput();
    EXPECT_EQ(phone.wait(), 0);
}

// Run by PhoneDnsSdNamespace.sh inside a network namespace with its own avahi-daemon on loopback.
TEST_F(FennowPhone, FindsTheCompanionByDnsSdWhenNoAddressIsKnown) {
    // Without the variable the test counts as skipped, not failed, so an ordinary run needs no
    // daemon.
    if (!std::getenv("FENNOW_DNSSD_DAEMON")) GTEST_SKIP() << "needs the avahi-daemon of PhoneDnsSdNamespace.sh";
    {
        const auto window = openWindow();  // no addresses in the URI
        Companion companion(mac, {lanMaterial(window.pairingSecret)}, window, macStore, guard, "Studio Desk");
        PhoneProcess phone({"--identity", identityFile, "--uri", window.toURI(), "--timeout", "10"});
        EXPECT_EQ(phone.wait(), 0);
        ASSERT_TRUE(companion.session());
    }
    // The first companion has gone out of scope by now, so its advertisement doesn't compete with
    // the second one under the same name. The phone must find the new port by browsing.
    const auto record = macStore->allDevices().front();
    Companion companion(mac, {lanMaterial(record.pairingSecret)}, std::nullopt, macStore, guard, "Studio Desk");
    PhoneProcess phone({"--identity", identityFile, "--browse", "--timeout", "10"});
    EXPECT_EQ(phone.wait(), 0);
    EXPECT_TRUE(companion.session());
}

}  // namespace
}  // namespace fennow::phone

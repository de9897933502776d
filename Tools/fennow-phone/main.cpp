// fennow-phone: a phone on the command line, made of the shared phone-side modules. It pairs from
// a pairing URI (the QR code's text), keeps what it needs to come back in an identity file,
// reconnects as a known phone, and then dictates, sends keys, clipboard text and files, printing
// every message the companion sends back as one JSON line on stdout. Diagnostics go to stderr;
// the exit code says what failed (PhoneExitCode.h).

#include <getopt.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "FennowConcurrency/Task.h"
#include "FennowCrypto/FennowCryptoError.h"
#include "FennowCrypto/FennowCryptoLabels.h"
#include "FennowCrypto/InMemoryPairedDeviceStore.h"
#include "FennowCrypto/PairingQRCodePayload.h"
#include "FennowCrypto/TLSPSKMaterial.h"
#include "FennowTransport/FennowSessionHandshake.h"
#include "FennowTransport/NWFennowClient.h"
#include "FennowTransport/NWTLSConnection.h"
#include "PhoneCommand.h"
#include "PhoneExitCode.h"
#include "PhoneIdentityFile.h"
#include "PhoneSession.h"

namespace fennow::phone {
namespace {

// The --help case prints this text word for word. The defaults, ranges, script grammar and exit
// codes in it are written by hand, so a change to Options, parseOptions() or the exit codes has to
// be repeated here.
constexpr const char* usageText = R"(Usage: fennow-phone --identity FILE [options] [commands]

Pairing and connection:
  --identity FILE      the phone's identity and its companion (created 0600 when missing)
  --uri URI            pair from this pairing URI (the QR code's text)
  --pin PIN            the six-digit PIN, sent with the pairing request (needs --uri)
  --name NAME          this phone's name for a new identity (default "fennow-phone")
  --host HOST          the companion's address (else the URI's, else the last one used)
  --port PORT          the companion's port
  --browse             find the companion by DNS-SD even when an address is known
  --timeout SECONDS    time limit to find and connect to the companion (default 10)
  --trace-handshake    name each handshake message on stderr as it is sent
                       ("fennow-phone: handshake: sent authChallenge")

Dictation and media:
  --rate N             dictation updates per second (default 10)
  --by word|char       dictation grows word by word (default) or character by character
  --inject-mode MODE   how files are put in: auto (default), path or clipboard
  --chunk-size BYTES   bytes per media chunk (1024 to 1048548; default 65536)

Commands, run in the order given once the session is up:
  --dictate TEXT       grow TEXT as live preedits at the rate, then commit
  --preedit TEXT       set the live text to TEXT (a correction when earlier words change)
  --commit             commit the live text (as after a silence)
  --commit-newline     commit the live text as a line ending with a line feed
  --key NAME           return backspace tab escape up down left right paste undo
  --clipboard TEXT     push TEXT to the companion's clipboard
  --file PATH          send a file
  --sleep MS           wait, printing what arrives
  --wait-ack[=MS]      wait for the acknowledgement of the last file (default 10000 ms)
  --script FILE        run script lines from FILE ("-": stdin, read as lines arrive):
                       dictate TEXT | preedit TEXT | commit [newline] | key NAME [repeat] |
                       clipboard TEXT | heartbeat | file PATH | sleep MS | wait-ack [MS]

Every message from the companion is printed on stdout as one JSON line {"type": ..., ...}.
Exit codes: 0 done, 1 internal error, 2 usage, 3 identity file, 4 not paired, 5 invalid or expired
pairing URI, 6 connection failed, 7 pairing refused, 8 authentication refused, 9 connection lost,
10 wait-ack timed out, 11 file cannot be sent.
)";

using CommandSource = std::variant<PhoneCommand, std::string>;  // a command, or a script path

// What parseOptions() read from the command line. `uri` decides the path in runPhone(): with it
// the phone pairs, without it it reconnects to the companion in the identity file. `session` goes
// unchanged to PhoneSession.
struct Options {
    std::string identityPath;
    std::optional<std::string> uri;
    std::optional<std::string> pin;
    // Used when no identity could be loaded from the file; a loaded identity keeps the device name
    // it already has, whatever --name says.
    std::string name = "fennow-phone";
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    bool browse = false;
    double timeoutSeconds = 10;
    bool traceHandshake = false;
    PhoneSessionOptions session;
    // Commands and script paths share one list, so that `--key tab --script a --commit` runs in
    // just that order.
    std::vector<CommandSource> commands;
};

// Ends the run by throwing rather than by exit(), so that connections and tasks already set up are
// unwound on the way to main(). It is also called after parsing: by pair() and reconnect() for a
// host without a port, and while scripts are opened and read.
[[noreturn]] void usageError(const std::string& message) {
    throw PhoneExit{PhoneExitCode::usage, message + " (see --help)"};
}

// Takes a number only if it fills the whole text: for "10x" the parse stops at the x and the
// option is refused. `!(value > 0)` is written this way round because it also refuses NaN, which
// from_chars can read and which `value <= 0` would let through. The upper bound keeps out infinity
// and keeps the timeout within range when it is converted to clock ticks.
double parsePositive(const char* option, const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(value > 0) || value > 1e6) {
        usageError(std::string(option) + ": expected a positive number, got \"" + text + "\"");
    }
    return value;
}

Options parseOptions(int argc, char** argv) {
    // Starting at 1000 keeps these codes clear of character values such as '?', which getopt_long
    // returns for an unknown option; those then fall into the default case.
    enum : int {
        identity = 1000, uri, pin, name, host, port, browse, timeout, traceHandshake, rate, by, injectMode, chunkSize,
        dictate, preedit, commit, commitNewline, key, clipboard, file, sleep, waitAck, script, help,
    };
    static const option longOptions[] = {
        {"identity", required_argument, nullptr, identity}, {"uri", required_argument, nullptr, uri},
        {"pin", required_argument, nullptr, pin},           {"name", required_argument, nullptr, name},
        {"host", required_argument, nullptr, host},         {"port", required_argument, nullptr, port},
        {"browse", no_argument, nullptr, browse},           {"timeout", required_argument, nullptr, timeout},
        {"trace-handshake", no_argument, nullptr, traceHandshake},
        {"rate", required_argument, nullptr, rate},         {"by", required_argument, nullptr, by},
        {"inject-mode", required_argument, nullptr, injectMode},
        {"chunk-size", required_argument, nullptr, chunkSize},
        {"dictate", required_argument, nullptr, dictate},   {"preedit", required_argument, nullptr, preedit},
        {"commit", no_argument, nullptr, commit},           {"commit-newline", no_argument, nullptr, commitNewline},
        {"key", required_argument, nullptr, key},           {"clipboard", required_argument, nullptr, clipboard},
        {"file", required_argument, nullptr, file},         {"sleep", required_argument, nullptr, sleep},
        {"wait-ack", optional_argument, nullptr, waitAck},  {"script", required_argument, nullptr, script},
        {"help", no_argument, nullptr, help},               {nullptr, 0, nullptr, 0},
    };
    Options options;
    // Silences getopt's own messages; the default case reports the error through usageError() with
    // this program's prefix and exit code.
    opterr = 0;
    int code = 0;
    // Commands given as options are checked while parsing, so a bad one ends the run before the
    // identity file is read or a connection is opened. Script lines are checked later, when
    // runCommands() reaches them.
    const auto addCommand = [&](std::string_view commandName, std::string_view argument) {
        try {
            options.commands.emplace_back(makePhoneCommand(commandName, argument));
        } catch (const PhoneCommandError& error) {
            usageError(error.what());
        }
    };
    // The leading "+" stops the scan at the first word that is not an option instead of moving
    // such words to the end. The check after the loop then finds optind < argc and refuses that
    // word.
    while ((code = getopt_long(argc, argv, "+", longOptions, nullptr)) != -1) {
        // optarg is null for options without an argument and for a bare --wait-ack; both become an
        // empty string here, since building a std::string from null is not allowed.
        const std::string argument = optarg ? optarg : "";
        switch (code) {
            case identity: options.identityPath = argument; break;
            case uri: options.uri = argument; break;
            case pin: options.pin = argument; break;
            case name: options.name = argument; break;
            case host: options.host = argument; break;
            case port: {
                unsigned value = 0;
                // Parsed into a wider type than the port's own so that the range check sees the
                // real number: 70000 is refused here, whereas a cast to 16 bits first would turn
                // it into 4464. An empty argument fails in from_chars.
                const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), value);
                if (error != std::errc() || end != argument.data() + argument.size() || value == 0 || value > 65535) {
                    usageError("--port: expected 1 to 65535, got \"" + argument + "\"");
                }
                options.port = static_cast<std::uint16_t>(value);
                break;
            }
            case browse: options.browse = true; break;
            case timeout: options.timeoutSeconds = parsePositive("--timeout", argument); break;
            case traceHandshake: options.traceHandshake = true; break;
            case rate: options.session.updatesPerSecond = parsePositive("--rate", argument); break;
            case by:
                if (argument != "word" && argument != "char") usageError("--by: expected word or char");
                options.session.dictateByCharacter = argument == "char";
                break;
            case injectMode: {
                const auto mode = fromString<MediaInjectMode>(argument);
                if (!mode) usageError("--inject-mode: expected auto, path or clipboard");
                options.session.injectMode = *mode;
                break;
            }
            case chunkSize: {
                std::int64_t value = 0;
                const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), value);
                if (error != std::errc() || end != argument.data() + argument.size() || value < 1024 || value > 1'048'548) {
                    usageError("--chunk-size: expected 1024 to 1048548, got \"" + argument + "\"");
                }
                options.session.chunkSize = value;
                break;
            }
            case dictate: addCommand("dictate", argument); break;
            case preedit: addCommand("preedit", argument); break;
            case commit: addCommand("commit", ""); break;
            case commitNewline: addCommand("commit", "newline"); break;
            case key: addCommand("key", argument); break;
            case clipboard: addCommand("clipboard", argument); break;
            case file: addCommand("file", argument); break;
            case sleep: addCommand("sleep", argument); break;
            // An optional argument has to be attached with "=". In `--wait-ack 500` the 500 is a
            // separate word, which ends the scan and is then refused as unexpected.
            case waitAck: addCommand("wait-ack", argument); break;
            // Stored as the string alternative of CommandSource. The path is not opened until
            // runCommands() gets to it, so a missing script is reported after the session is up
            // and the earlier commands have run.
            case script: options.commands.emplace_back(argument); break;
            // Leaves through the same exception as the failures, with code success and an empty
            // message, which main() does not print. It takes effect as soon as it is scanned, so
            // --identity is not needed with it, but an error in an option further left is reported
            // first.
            case help:
                std::cout << usageText;
                throw PhoneExit{PhoneExitCode::success, ""};
            default:
                usageError(std::string("unknown or incomplete option \"") + argv[optind - 1] + "\"");
        }
    }
    if (optind < argc) usageError(std::string("unexpected argument \"") + argv[optind] + "\"");
    if (options.identityPath.empty()) usageError("--identity FILE is required");
    if (options.pin && !options.uri) {
        // The LAN key and the pairing secret both come from the QR code: a PIN alone cannot open
        // the TLS link, so it only goes along with the URI.
        usageError("--pin needs --uri: the pairing secret that keys the connection is in the URI");
    }
    return options;
}

/// Where to look for the companion.
struct Target {
    std::vector<std::pair<std::string, std::uint16_t>> addresses;  // tried in order
    // pair() and reconnect() set this when `addresses` is empty or --browse was given, so a target
    // has at least one way to look. With both --host and --browse, the address is tried first and
    // browsing is the fallback.
    std::optional<std::string> browseForDeviceID;                  // then browse for this id
};

// `host` and `port` are filled when the link was made by address and stay empty when it came from
// browsing. pair() stores them as they are; reconnect() takes an empty host to mean that the last
// known address should stay.
struct Connected {
    std::shared_ptr<NWFennowConnection> connection;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

// Browses until a listed host with this device id accepts a connection or the time runs out. A
// failed attempt does not end the search: the loop goes on to the next entry or list, where the
// same companion may turn up again.
Connected connectBrowsing(const std::string& deviceID, const TLSPSKMaterial& material, double timeoutSeconds) {
    std::cerr << "fennow-phone: looking for companion " << deviceID << " by DNS-SD\n";
    const auto client = NWFennowClient::create();
    const auto hosts = client->browseBonjourHosts(false);
    std::stop_source expire;
    // The task's copy of `expire` shares its stop state with the one here, so a stop requested in
    // the task reaches the token passed to hosts->next(). The separate `stop` token belongs to the
    // task itself and lets its sleep be cut short.
    Task timer([expire, timeoutSeconds](std::stop_token stop) mutable {
        if (sleepFor(stop, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(timeoutSeconds)))) {
            expire.request_stop();
        }
    });
    // Stays as it is if no entry matched, and is replaced by the transport error once an attempt
    // failed, so the final message tells "not found" from "found but not reachable".
    std::string lastError = "no companion with that device id was found";
    while (auto list = hosts->next(expire.get_token())) {
        for (const auto& host : *list) {
            if (host.deviceID != deviceID) continue;
            try {
                auto connection = NWFennowClient::connect(host.endpoint, material, false, timeoutSeconds);
                client->stopBrowsing();
                return Connected{std::move(connection), std::nullopt, std::nullopt};
            } catch (const FennowTransportError& error) {
                lastError = error.what();
            }
        }
    }
    client->stopBrowsing();
    throw PhoneExit{PhoneExitCode::connectionFailed, "cannot reach the companion: " + lastError};
}

// Tries the addresses in order and returns the first link that opens. A FennowTransportError moves
// on to the next address; another kind of exception ends the search. The timeout is handed whole
// to each attempt rather than shared out between them. Once browsing takes over, it reports its
// own error, so the address failures remain visible only in the lines printed here.
Connected connectTo(const Target& target, const TLSPSKMaterial& material, double timeoutSeconds) {
    std::string lastError = "no address to connect to";
    for (const auto& [host, port] : target.addresses) {
        std::cerr << "fennow-phone: connecting to " << host << " port " << port << "\n";
        try {
            return Connected{NWFennowClient::connect(host, port, material, false, timeoutSeconds), host, port};
        } catch (const FennowTransportError& error) {
            lastError = error.what();
            std::cerr << "fennow-phone: " << host << " port " << port << ": " << lastError << "\n";
        }
    }
    if (target.browseForDeviceID) return connectBrowsing(*target.browseForDeviceID, material, timeoutSeconds);
    throw PhoneExit{PhoneExitCode::connectionFailed, "cannot reach the companion: " + lastError};
}

/// Passes every frame through and, until the handshake is done, names each message it sends on stderr once
/// the carrier has taken it: a test can then act at a chosen point of the handshake.
class HandshakeTrace final : public FennowFrameTransport {
public:
    explicit HandshakeTrace(std::shared_ptr<FennowFrameTransport> inner) : inner_(std::move(inner)) {}

    TransportMode transportMode() const override { return inner_->transportMode(); }
    std::shared_ptr<AsyncStream<FennowFrame>> incomingFrames() override { return inner_->incomingFrames(); }
    using FennowFrameTransport::send;
    void send(const FennowFrame& frame) override {
        // Sending comes first: if it throws, no line is printed, so a "sent" line on stderr means
        // that the inner transport's send() returned.
        inner_->send(frame);
        if (tracing_.load()) {
            std::cerr << "fennow-phone: handshake: sent " << toString(frame.messageType) << std::endl;
        }
    }
    void close() override { inner_->close(); }
    void handshakeDone() { tracing_.store(false); }

private:
    const std::shared_ptr<FennowFrameTransport> inner_;
    // Atomic because handshakeDone() may run on one thread while another is sending. Ending the
    // trace changes this flag alone; the wrapper keeps passing frames for whoever still holds it.
    std::atomic<bool> tracing_{true};
};

/// The transport the handshake runs on: the connection itself, or with --trace-handshake a tracing wrapper.
std::shared_ptr<FennowFrameTransport> handshakeTransport(const Options& options,
                                                         const std::shared_ptr<NWFennowConnection>& connection) {
    if (!options.traceHandshake) return connection;
    return std::make_shared<HandshakeTrace>(connection);
}

// Does nothing for a plain connection, where the cast gives null. The callers reach it after a
// handshake that succeeded; a failed one has already left by exception.
void endTrace(const std::shared_ptr<FennowFrameTransport>& transport) {
    if (auto* trace = dynamic_cast<HandshakeTrace*>(transport.get())) trace->handshakeDone();
}

/// Runs a handshake step, turning its failures into `refused` (the peer said no or broke the
/// exchange) or connectionFailed (the link broke while sending).
template <typename Step>
AuthenticatedFennowSession handshake(const std::shared_ptr<NWFennowConnection>& connection, PhoneExitCode refused,
                                     Step step) {
    try {
        return step();
    } catch (const FennowTransportError& error) {
        // No session exists yet at this point, and so no ChannelOwner that would close the link;
        // both handlers close it themselves. The transport error has its own handler ahead of the
        // general one so that a broken link is not reported as a refusal.
        connection->close();
        throw PhoneExit{PhoneExitCode::connectionFailed, std::string("connection failed during the handshake: ") +
                                                             error.what()};
    } catch (const std::exception& error) {
        connection->close();
        throw PhoneExit{refused, error.what()};
    }
}

// pair() passes the secret from the URI and reconnect() the one kept in the companion's record.
// Both go through here so that the two paths derive the link's key under the same context label.
TLSPSKMaterial lanMaterial(const Bytes& pairingSecret) {
    return TLSPSKMaterial(pairingSecret, FennowCryptoLabels::tlsPSKContext);
}

AuthenticatedFennowSession pair(const Options& options, PhoneIdentityFile& identity) {
    // The lambda is called on the spot: it lets `payload` be initialised from inside a try block
    // and still be used by the rest of the function.
    PairingQRCodePayload payload = [&] {
        try {
            return PairingQRCodePayload::parse(*options.uri);
        } catch (const FennowCryptoError& error) {
            throw PhoneExit{PhoneExitCode::invalidPairingURI, error.what()};
        }
    }();
    // Checked before any connection is tried, so an expired URI gets its own exit code instead of
    // a refusal from the companion.
    if (payload.isExpired(std::chrono::system_clock::now())) {
        throw PhoneExit{PhoneExitCode::invalidPairingURI, "the pairing URI has expired; open a new pairing window"};
    }
    Target target;
    const std::optional<std::uint16_t> port = options.port ? options.port : payload.directPort;
    // --host replaces the URI's whole host list, while --port alone is combined with those hosts.
    // For a URI with two hosts and a port: no options gives two addresses and no browsing;
    // --browse gives browsing alone; --host with --browse gives that host first, then browsing.
    // Without any port and without --host, nothing can be addressed and browsing is used.
    if (options.host && port) {
        target.addresses.emplace_back(*options.host, *port);
    } else if (options.host) {
        usageError("--host needs --port when the pairing URI carries no port");
    } else if (port && !options.browse) {
        for (const auto& host : payload.directHosts) target.addresses.emplace_back(host, *port);
    }
    if (target.addresses.empty() || options.browse) target.browseForDeviceID = payload.deviceID;

    const Connected connected = connectTo(target, lanMaterial(payload.pairingSecret), options.timeoutSeconds);
    // Lives for this run only. What a later run needs is taken from session.peerRecord and written
    // to the identity file below.
    const auto store = std::make_shared<InMemoryPairedDeviceStore>();
    const auto transport = handshakeTransport(options, connected.connection);
    auto session = handshake(connected.connection, PhoneExitCode::pairingRefused, [&] {
        return FennowSessionHandshake::performClientPairing(transport, identity.identity, identity.deviceName,
                                                            payload, options.pin, store, false);
    });
    endTrace(transport);
    // Set before the record is copied into `identity`, since the saved copy is what reconnect()
    // reads its address from. After browsing both are empty, and the next run browses as well
    // unless --host is given.
    session.peerRecord.lastKnownHost = connected.host;
    session.peerRecord.lastKnownPort = connected.port;
    identity.companion = session.peerRecord;
    try {
        identity.save(options.identityPath);
    } catch (...) {
        // The session has not been returned, so no ChannelOwner closes this channel yet. Failing
        // here is deliberate in its effect: without the saved companion the next run could not
        // reconnect, unlike a lost address update in reconnect(), which merely prints a warning.
        session.channel->close();
        throw;
    }
    std::cerr << "fennow-phone: paired with " << session.peerRecord.displayName << " ("
              << session.peerRecord.deviceID << ")\n";
    return session;
}

AuthenticatedFennowSession reconnect(const Options& options, PhoneIdentityFile& identity) {
    if (!identity.companion) {
        throw PhoneExit{PhoneExitCode::notPaired,
                        "the identity file names no companion; pair first with --uri"};
    }
    // A reference into `identity`, not a copy: writing identity.companion further down changes
    // `record` too. The comparison with the old address therefore has to come before the
    // assignments.
    const PairedDeviceRecord& record = *identity.companion;
    Target target;
    // --port alone goes with the last known host, and --host alone with the last known port. If
    // the resulting pair is incomplete, the companion is looked for by its device id, except that
    // a host without a port is a usage error.
    const std::optional<std::uint16_t> port = options.port ? options.port : record.lastKnownPort;
    if (options.host && port) {
        target.addresses.emplace_back(*options.host, *port);
    } else if (options.host) {
        usageError("--host needs --port when no port is known");
    } else if (record.lastKnownHost && port && !options.browse) {
        target.addresses.emplace_back(*record.lastKnownHost, *port);
    }
    if (target.addresses.empty() || options.browse) target.browseForDeviceID = record.deviceID;

    const Connected connected = connectTo(target, lanMaterial(record.pairingSecret), options.timeoutSeconds);
    const auto transport = handshakeTransport(options, connected.connection);
    auto session = handshake(connected.connection, PhoneExitCode::authenticationFailed, [&] {
        return FennowSessionHandshake::performClientAuth(transport, identity.identity, identity.deviceName, record,
                                                         false);
    });
    endTrace(transport);
    // Writes the file only when a link made by address used a different host or port from the
    // saved one. After browsing `host` is empty and the saved address is left alone.
    if (connected.host && (connected.host != record.lastKnownHost || connected.port != record.lastKnownPort)) {
        identity.companion->lastKnownHost = connected.host;
        identity.companion->lastKnownPort = connected.port;
        try {
            identity.save(options.identityPath);
        } catch (const PhoneExit& error) {
            std::cerr << "fennow-phone: " << error.message << " (the new address was not kept)\n";
        }
    }
    std::cerr << "fennow-phone: connected to " << record.displayName << " (" << record.deviceID << ")\n";
    return session;
}

/// Reads a script line by line as it arrives, giving up when the session ends meanwhile.
class ScriptReader {
public:
    explicit ScriptReader(const std::string& path) {
        if (path == "-") {
            // `owned_` stays false, so the destructor leaves stdin open.
            fd_ = STDIN_FILENO;
        } else {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) usageError("--script " + path + ": " + std::strerror(errno));
            owned_ = true;
        }
    }
    ~ScriptReader() {
        if (owned_) ::close(fd_);
    }
    ScriptReader(const ScriptReader&) = delete;
    ScriptReader& operator=(const ScriptReader&) = delete;

    // Hands out complete lines from the buffer before reading more, then at the end of input a
    // last line without a line feed, then nullopt. With "key tab\nsleep 5" read in one piece, the
    // first call returns "key tab" and leaves "sleep 5", which is returned once the end has been
    // seen.
    std::optional<std::string> nextLine(const PhoneSession& session) {
        while (true) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (atEnd_) {
                if (buffer_.empty()) return std::nullopt;
                // Returns the rest and empties the buffer in one step; the following call then
                // finds it empty and reports the end.
                return std::exchange(buffer_, {});
            }
            pollfd p{fd_, POLLIN, 0};
            // The wait is limited to 100 ms so that a silent stdin does not hide the end of the
            // session: each time nothing is ready, hasEnded() is asked again. Input that is ready
            // is read without that check.
            const int ready = ::poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR) atEnd_ = true;
            if (ready <= 0) {
                if (session.hasEnded()) {
                    throw PhoneExit{PhoneExitCode::connectionLost, "session ended: the companion closed the connection"};
                }
                continue;
            }
            char chunk[4096];
            // `revents` need not be looked at: a closed pipe also makes poll() return a positive
            // count, and read() then gives 0. The end and a read error both set `atEnd_`, after
            // which what is already buffered is still handed out.
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                atEnd_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool owned_ = false;
    bool atEnd_ = false;
    std::string buffer_;
};

// Runs one source after another, each command to its end before the next starts. Script lines are
// parsed one at a time as they arrive, so the lines before a faulty one have already been carried
// out when the error is raised.
void runCommands(const Options& options, PhoneSession& session) {
    for (const auto& source : options.commands) {
        if (const auto* command = std::get_if<PhoneCommand>(&source)) {
            session.run(*command);
            continue;
        }
        const std::string& path = std::get<std::string>(source);
        ScriptReader reader(path);
        int lineNumber = 0;
        while (auto line = reader.nextLine(session)) {
            ++lineNumber;
            std::optional<PhoneCommand> command;
            try {
                command = parseScriptLine(*line);
            } catch (const PhoneCommandError& error) {
                usageError(path + " line " + std::to_string(lineNumber) + ": " + error.what());
            }
            // A line may parse to no command at all; it is skipped but still counted, so the
            // number in an error message matches the line in the file.
            if (command) session.run(*command);
        }
    }
}

/// Holds the session's channel and lets it go last, on this thread: the channel's relay task keeps
/// its own reference until it ends, and the last owner frees the TLS state, which must not happen
/// on a thread still running while the process exits.
class ChannelOwner {
public:
    explicit ChannelOwner(std::shared_ptr<EncryptedFennowChannel> channel) : channel_(std::move(channel)) {}
    ~ChannelOwner() {
        channel_->close();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // A count of 1 means that this object holds the last reference, which is released when
        // `channel_` is destroyed right after this body. The three-second limit keeps a relay task
        // that does not end from holding up the exit.
        while (channel_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ChannelOwner(const ChannelOwner&) = delete;
    ChannelOwner& operator=(const ChannelOwner&) = delete;
    const std::shared_ptr<EncryptedFennowChannel>& channel() const { return channel_; }

private:
    std::shared_ptr<EncryptedFennowChannel> channel_;
};

int runPhone(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    std::optional<PhoneIdentityFile> loaded = PhoneIdentityFile::load(options.identityPath);
    PhoneIdentityFile identity = loaded ? std::move(*loaded) : PhoneIdentityFile::create(options.name);
    // Declared before `session` because destruction runs in reverse: PhoneSession goes first,
    // waits for its reader and drops its reference to the channel. In the other order the owner
    // would wait its full three seconds for a reference that the session still held.
    const ChannelOwner owner(
        std::move((options.uri ? pair(options, identity) : reconnect(options, identity)).channel));
    PhoneSession session(owner.channel(), options.session, stdout);
    runCommands(options, session);
    return toInt(PhoneExitCode::success);
}

}  // namespace
}  // namespace fennow::phone

int main(int argc, char** argv) {
    using namespace fennow::phone;
    ::signal(SIGPIPE, SIG_IGN);
    // The value for exceptions other than PhoneExit, whose handler prints the message and leaves
    // `code` untouched.
    int code = toInt(PhoneExitCode::internalError);
    try {
        // The result is stored rather than returned from here, so that success and the failures
        // caught below all pass through the wait for the I/O threads before the process ends.
        code = runPhone(argc, argv);
    } catch (const PhoneExit& exit) {
        if (!exit.message.empty()) std::cerr << "fennow-phone: " << exit.message << "\n";
        code = toInt(exit.code);
    } catch (const std::exception& error) {
        std::cerr << "fennow-phone: " << error.what() << "\n";
    }
    // Every connection is released by now; let their I/O threads finish closing (TLS state freed)
    // before the process exits under them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (fennow::NWTLSConnection::runningThreadCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return code;
}

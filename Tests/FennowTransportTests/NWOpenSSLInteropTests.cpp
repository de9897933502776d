// The listener against an independent TLS peer: the openssl command-line client with a
// pre-shared key, in TLS 1.2 (both suites) and TLS 1.3, and refused without a key or with a
// certificate-only suite. Everything runs on 127.0.0.1.

#include <gtest/gtest.h>

#include "NWTestSupport.h"

namespace fennow {
namespace {

using testing::ChildProcess;
using testing::endsGuarded;
using testing::hex;
using testing::makeFrame;
using testing::materialFor;
using testing::nextGuarded;
using testing::RunningServer;

// Runs the openssl command-line client as a child process against a started listener and judges
// both ends of the attempt. The shared part of its command line comes from sClient; frames then
// travel through the child's input and output. The first test sends one frame each way per suite
// and reads the negotiated version and suite from the client's report, while the second expects a
// failing exit status and an empty queue of accepted connections. A test keeps one listener for
// its whole table, so a connection left over from one case would show up in a later check.
std::vector<std::string> sClient(std::uint16_t port, std::vector<std::string> extra) {
    // Frames reach s_client through its standard input as raw bytes. With -nocommands a line that
    // starts with one of its command letters is passed on as data instead of being obeyed.
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                  "-nocommands", "-no_ticket"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

TEST(NWOpenSSLInterop, PreSharedKeyClientsConnectAndExchangeFrames) {
    const auto material = materialFor(5);
    // Another material is registered ahead of the one in use, so the listener has to find the key
    // by the identity offered and cannot just take the first.
    RunningServer running = RunningServer::start({materialFor(4), material});
    const std::vector<std::string> psk{"-psk_identity", std::string(material.identityData.begin(), material.identityData.end()),
                                       "-psk", hex(material.keyData)};
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string negotiated;  // as s_client reports it: "<version>, Cipher is <suite>"
    };
    const std::vector<Case> cases = {
        {"TLS 1.2, first suite", {"-tls1_2", "-cipher", "PSK-AES256-GCM-SHA384"}, "TLSv1.2, Cipher is PSK-AES256-GCM-SHA384"},
        {"TLS 1.2, second suite", {"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256"}, "TLSv1.2, Cipher is PSK-AES128-GCM-SHA256"},
        // The external key's hash is SHA-256, so the listener picks a SHA-256 suite.
        {"TLS 1.3, library suites", {"-tls1_3"}, "TLSv1.3, Cipher is TLS_"},
        {"TLS 1.3, SHA-384 suite listed first",
         {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"},
         "TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = psk;
        options.insert(options.end(), c.options.begin(), c.options.end());
        ChildProcess client(sClient(running.port, options));
        ASSERT_TRUE(client.started());

        const auto ping = makeFrame(MessageType::hello, {'p', 'i', 'n', 'g'});
        client.write(FrameCodec::encode(ping));
        auto server = running.accept();
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(nextGuarded(server->incomingFrames()), ping);

        const std::string marker = "pong-from-the-listener";
        server->send(makeFrame(MessageType::authOk, Bytes(marker.begin(), marker.end())));
        const std::string output =
            client.readUntil([&](const std::string& out) { return out.find(marker) != std::string::npos; });
        EXPECT_NE(output.find(marker), std::string::npos) << output;
        const auto negotiated = output.find(c.negotiated);
        ASSERT_NE(negotiated, std::string::npos) << output;
        // Cuts the report from the version to the end of its line. If no newline follows, the
        // count becomes very large and substr stops at the end of the output.
        const std::string line = output.substr(negotiated, output.find('\n', negotiated) - negotiated);
        // One TLS 1.3 case expects only the prefix "TLS_", so the hash of the suite that was
        // picked is checked here.
        if (line.find("TLSv1.3") != std::string::npos) {
            EXPECT_TRUE(line.ends_with("_SHA256")) << line;
        }

        // End of input makes s_client finish its session; exit status and the server's stream are
        // meaningful only after that.
        client.closeInput();
        EXPECT_EQ(client.wait(), 0) << client.readAll();
        EXPECT_TRUE(endsGuarded(server->incomingFrames()));
    }
}

TEST(NWOpenSSLInterop, ClientsWithoutAPreSharedKeyAreRefused) {
    const auto material = materialFor(5);
    RunningServer running = RunningServer::start({material});
    const std::vector<std::vector<std::string>> cases = {
        {},                                            // certificates only, any version
        {"-tls1_3"},                                   // TLS 1.3 without a key
        {"-tls1_2"},                                   // TLS 1.2 without a key
        {"-tls1_2", "-cipher", "AES128-GCM-SHA256",    // a key, but only a certificate suite
         "-psk_identity", std::string(material.identityData.begin(), material.identityData.end()), "-psk",
         hex(material.keyData)},
    };
    for (const auto& options : cases) {
        ChildProcess client(sClient(running.port, options));
        ASSERT_TRUE(client.started());
        client.write(FrameCodec::encode(makeFrame(MessageType::hello, {1})));
        client.closeInput();
        EXPECT_NE(client.wait(), 0) << client.readAll();
    }
    EXPECT_EQ(running.server->acceptedConnections()->bufferedCount(), 0u) << "none of them was handed out";
}

}  // namespace
}  // namespace fennow

#pragma once
// An authenticated session as the phone drives it: commands go through the live utterance engine
// (dictation), as key events, clipboard pushes and media transfers; every message the companion
// sends back is printed on the output as one JSON line, {"type": <message type>, <payload keys>}.
//
// Threads: the caller's thread runs the commands and is the only one that sends; one Task reads
// the channel's messages, prints them and feeds the engine what the companion reports (host
// context, utterances it closed). The engine and the editor text are shared under `lock_`, which
// is never held across a send or a print.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FennowConcurrency/Task.h"
#include "FennowProtocol/FennowConstants.h"
#include "FennowSync/LiveUtteranceEngine.h"
#include "FennowTransport/EncryptedFennowChannel.h"
#include "PhoneCommand.h"

namespace fennow::phone {

struct PhoneSessionOptions {
    double updatesPerSecond = 10;  // dictation rate
    bool dictateByCharacter = false;  // else word by word
    MediaInjectMode injectMode = MediaInjectMode::auto_;
    std::int64_t chunkSize = static_cast<std::int64_t>(FennowConstants::defaultMediaChunkSize);
};

/// The JSON line (without line feed) printed for a message.
std::string messageJSONLine(const FennowMessage& message);

class PhoneSession {
public:
    /// Starts reading the channel at once; lines go to `output`.
    PhoneSession(std::shared_ptr<EncryptedFennowChannel> channel, PhoneSessionOptions options, std::FILE* output);
    /// Closes the channel and waits for the reader to print what had arrived.
    ~PhoneSession();
    PhoneSession(const PhoneSession&) = delete;
    PhoneSession& operator=(const PhoneSession&) = delete;

    /// Runs one command to its end. Throws PhoneExit (connectionLost, waitTimedOut,
    /// fileTransferFailed).
    void run(const PhoneCommand& command);

    /// True once the companion's side ended (or close() ran).
    bool hasEnded() const;

    /// Closes the channel; the reader then prints what is left and ends.
    void close();

private:
    void readMessages(std::stop_token stop);
    void handleIncoming(const FennowMessage& message);

    void dictate(const std::string& text);
    void setEditorText(const std::string& text);
    /// A `preedit` line: the utterance's whole live text, less what the companion has committed of it.
    void setLiveText(const std::string& text);
    void commit(bool newline);
    void sendKey(FennowKeyCode key, bool repeat);
    void sendFile(const std::string& path, bool abandonAfterFirstChunk);
    void waitForAck(std::chrono::milliseconds limit);
    /// Waits `duration` (steady clock), ticking the engine when asked. Throws connectionLost
    /// when the session ends meanwhile.
    void pause(std::chrono::steady_clock::duration duration, bool tickEngine);

    /// Keeps the editor in step with the engine's effects; returns the messages to send. Called
    /// under `lock_`.
    std::vector<FennowMessage> takeEffectsLocked(const std::vector<ClientSyncEffect>& effects);
    void send(const FennowMessage& message);
    void sendAll(const std::vector<FennowMessage>& messages);
    void throwIfEnded() const;

    const std::shared_ptr<EncryptedFennowChannel> channel_;
    const PhoneSessionOptions options_;
    std::FILE* const output_;

    mutable std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    LiveUtteranceEngine engine_;
    std::string editorText_;
    // What the companion committed of the script's current utterance on its own (an utterance it
    // closed while live): later `preedit` lines still carry it and only the rest is live. Emptied
    // when the phone commits or sends a key.
    std::string committedByCompanion_;
    std::set<std::uint32_t> acknowledgedTransfers_;
    std::uint32_t nextTransferID_ = 1;
    std::optional<std::uint32_t> lastTransferID_;
    bool ended_ = false;

    std::mutex outputLock_;
    Task reader_;  // last: started when everything above exists
};

}  // namespace fennow::phone

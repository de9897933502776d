/*
 * Carries out PhoneCommands over an encrypted channel while a reader thread applies and prints
 * what the companion sends. Both threads share the utterance engine, the editor text and the set
 * of acknowledged transfers under lock_. A text or key command changes that state under the lock,
 * collects the resulting messages through takeEffectsLocked, and sends them after releasing it.
 * The reader signals changed_ after each message and once more when the stream ends, which wakes
 * waiting commands; a lost session reaches the caller as a PhoneExit.
 */
#include "PhoneSession.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "FennowProtocol/MediaChunkStreamer.h"
#include "FennowProtocol/UnicodeText.h"
#include "FennowTransport/FennowFrameTransport.h"
#include "PhoneExitCode.h"

namespace fennow::phone {

namespace {

using namespace std::chrono_literals;

// The longest wait between two engine ticks in pause and waitForAck; a nearer deadline shortens
// it.
constexpr auto tickInterval = 100ms;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

/// The pieces by which dictated text grows: each word with the blanks before it, or each
/// character (code point; a malformed byte on its own). Concatenated they give `text` back.
std::vector<std::string> dictationPieces(const std::string& text, bool byCharacter) {
    // By words, "hi  you " gives "hi", "  you" and " ": blanks go with the word after them, and
    // trailing blanks form a last piece. By characters, a byte that does not decode still advances
    // by 1, so the loop always ends.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (byCharacter) {
            const auto scalar = unicode::decodeScalar(text, i);
            i += scalar ? scalar->length : 1;
            pieces.push_back(text.substr(start, i - start));
            start = i;
            continue;
        }
        while (i < text.size() && isSpace(text[i])) ++i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        pieces.push_back(text.substr(start, i - start));
        start = i;
    }
    return pieces;
}

/// Kind and MIME type announced for a file, from its extension.
std::pair<MediaKind, std::string> mediaTypeFor(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    // Lower case makes "PHOTO.JPG" match ".jpg". The parameter is unsigned char because
    // std::tolower is undefined for negative values, which a plain char above 127 can have.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::vector<std::tuple<std::string_view, MediaKind, std::string_view>> table{
        {".png", MediaKind::image, "image/png"},      {".jpg", MediaKind::image, "image/jpeg"},
        {".jpeg", MediaKind::image, "image/jpeg"},    {".gif", MediaKind::image, "image/gif"},
        {".heic", MediaKind::image, "image/heic"},    {".webp", MediaKind::image, "image/webp"},
        {".m4a", MediaKind::audio, "audio/mp4"},      {".mp3", MediaKind::audio, "audio/mpeg"},
        {".wav", MediaKind::audio, "audio/wav"},      {".txt", MediaKind::file, "text/plain"},
        {".pdf", MediaKind::file, "application/pdf"},
    };
    for (const auto& [suffix, kind, mime] : table) {
        if (extension == suffix) return {kind, std::string(mime)};
    }
    return {MediaKind::file, "application/octet-stream"};
}

[[noreturn]] void throwConnectionLost(const std::string& detail) {
    throw PhoneExit{PhoneExitCode::connectionLost, "session ended: " + detail};
}

}  // namespace

std::string messageJSONLine(const FennowMessage& message) {
    nlohmann::ordered_json line;
    line["type"] = toString(message.messageType());
    std::visit(
        [&](const auto& payload) {
            using Payload = std::decay_t<decltype(payload)>;
            // A chunk is printed as its size instead of its bytes, which keeps the lines short;
            // other payloads contribute all the fields their to_json writes.
            if constexpr (std::is_same_v<Payload, MediaChunkPayload>) {
                line["transfer_id"] = payload.transferID;
                line["size"] = payload.data.size();
            } else {
                nlohmann::json fields;
                to_json(fields, payload);
                for (const auto& [key, value] : fields.items()) line[key] = value;
            }
        },
        message.payload());
    // Without indentation the dump stays on one line, since line feeds inside strings are escaped,
    // so a driver can read one message per line. Invalid UTF-8 is replaced rather than thrown on,
    // which matters on the reader thread, where an uncaught exception would end the process.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The reader thread starts while the members are being initialised. They are initialised in the
// order the class declares them, not the order written here, so whatever readMessages uses has to
// be declared before reader_.
PhoneSession::PhoneSession(std::shared_ptr<EncryptedFennowChannel> channel, PhoneSessionOptions options,
                           std::FILE* output)
    : channel_(std::move(channel)),
      options_(options),
      output_(output),
      engine_(FennowConstants::defaultSilenceCommitInterval,
              static_cast<std::int64_t>(FennowConstants::maxMarkedTextUTF16Length), 1),
      reader_([this](std::stop_token stop) { readMessages(stop); }) {}

PhoneSession::~PhoneSession() {
    // Closing has to come before the join: the reader ignores its stop token and leaves its loop
    // only when the stream finishes.
    close();
    reader_.join();
}

void PhoneSession::close() { channel_->close(); }

bool PhoneSession::hasEnded() const {
    std::lock_guard lock(lock_);
    return ended_;
}

void PhoneSession::readMessages(std::stop_token stop) {
    const auto messages = channel_->incomingMessages();
    // Not cancelled through `stop`: closing the channel finishes the stream, and what arrived
    // before that is still printed.
    (void)stop;
    while (auto message = messages->next()) handleIncoming(*message);
    {
        // Set only after the last message has been handled, so an acknowledgement that arrives
        // just before the close is already recorded when a waiter sees the end.
        std::lock_guard lock(lock_);
        ended_ = true;
    }
    changed_.notify_all();
}

void PhoneSession::handleIncoming(const FennowMessage& message) {
    // Applied before it is printed, so a driver that sees the line knows the phone acts on it.
    {
        std::lock_guard lock(lock_);
        if (const auto* context = message.getIf<HostContextUpdatePayload>()) {
            engine_.handleHostContextUpdate(*context);
        } else if (const auto* committed = message.getIf<UtteranceCommittedPayload>()) {
            // Only the fold and the editor reset come back from here; nothing is sent.
            const auto effects = engine_.handleMacCommitted(*committed, editorText_);
            for (const auto& effect : effects) {
                if (const auto* fold = effect.getIf<ClientSyncEffect::FoldUtteranceToHistory>()) {
                    committedByCompanion_ += fold->committedText;
                }
            }
            // Called for the editor reset alone; the returned messages are dropped.
            takeEffectsLocked(effects);
        } else if (const auto* ack = message.getIf<MediaAckPayload>()) {
            acknowledgedTransfers_.insert(ack->transferID);
        }
    }
    changed_.notify_all();
    const std::string line = messageJSONLine(message) + "\n";
    // Printing has a lock of its own, so a slow consumer of the output does not hold up commands
    // that need lock_. The flush lets a driver behind a pipe see the line at once.
    std::lock_guard lock(outputLock_);
    std::fwrite(line.data(), 1, line.size(), output_);
    std::fflush(output_);
}

// The caller holds lock_. An editor reset is applied to editorText_ here, while preedits, commits
// and key events are returned in the engine's order for sending after the lock is released. Other
// effects are passed over; handleIncoming deals with the fold itself.
std::vector<FennowMessage> PhoneSession::takeEffectsLocked(const std::vector<ClientSyncEffect>& effects) {
    std::vector<FennowMessage> messages;
    for (const auto& effect : effects) {
        if (const auto* preedit = effect.getIf<ClientSyncEffect::SendPreedit>()) {
            messages.push_back(FennowMessage::textPreeditUpdate(preedit->payload));
        } else if (const auto* commit = effect.getIf<ClientSyncEffect::SendCommit>()) {
            messages.push_back(FennowMessage::textCommit(commit->payload));
        } else if (const auto* key = effect.getIf<ClientSyncEffect::SendKeyEvent>()) {
            messages.push_back(FennowMessage::keyEvent(key->payload));
        } else if (const auto* reset = effect.getIf<ClientSyncEffect::ResetEditorPreservingSuffix>()) {
            editorText_ = reset->text;
        }
    }
    return messages;
}

// Called without lock_, so a send that blocks does not keep the reader from handling incoming
// messages.
void PhoneSession::send(const FennowMessage& message) {
    try {
        channel_->send(message);
    } catch (const FennowTransportError& error) {
        throwConnectionLost(error.what());
    }
}

void PhoneSession::sendAll(const std::vector<FennowMessage>& messages) {
    for (const auto& message : messages) send(message);
}

void PhoneSession::throwIfEnded() const {
    if (hasEnded()) throwConnectionLost("the companion closed the connection");
}

void PhoneSession::run(const PhoneCommand& command) {
    // Stops the script if the session ended between two commands. An end during a command shows up
    // in pause, in waitForAck or as a failed send.
    throwIfEnded();
    switch (command.kind) {
        case PhoneCommand::Kind::dictate:
            dictate(command.text);
            break;
        case PhoneCommand::Kind::preedit:
            setLiveText(command.text);
            break;
        case PhoneCommand::Kind::commit:
            commit(command.newline);
            break;
        case PhoneCommand::Kind::key:
            sendKey(command.key, command.repeat);
            break;
        case PhoneCommand::Kind::clipboard:
            send(FennowMessage::clipboardPush({ClipboardContentType::text, command.text}));
            break;
        case PhoneCommand::Kind::heartbeat:
            send(FennowMessage::heartbeat(
                {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                     .count(),
                 TransportMode::lan}));
            break;
        case PhoneCommand::Kind::file:
            sendFile(command.text, false);
            break;
        case PhoneCommand::Kind::abandonFile:
            sendFile(command.text, true);
            break;
        case PhoneCommand::Kind::sleep:
            pause(command.duration, true);
            break;
        case PhoneCommand::Kind::waitAck:
            waitForAck(command.duration);
            break;
    }
}

void PhoneSession::dictate(const std::string& text) {
    // The interval is the reciprocal of the rate, which therefore has to be above zero: 4 updates
    // per second give 250 ms.
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / options_.updatesPerSecond));
    bool first = true;
    for (const auto& piece : dictationPieces(text, options_.dictateByCharacter)) {
        // The engine is not ticked here, so a slow rate does not let the silence commit cut the
        // dictation in two.
        if (!first) pause(interval, false);
        std::string grown;
        {
            std::lock_guard lock(lock_);
            // Read again for every piece, because the reader may have reset the editor after a
            // commit by the companion. With "Hi" in the editor, dictating "there you" sets "Hi
            // there" and then "Hi there you"; if a reset empties the editor in between, the second
            // piece starts over as "you".
            grown = editorText_;
        }
        // A new utterance starts without the blanks before its first word; dictation that
        // continues the editor's text starts with a blank when neither side has one.
        std::string_view addition = piece;
        if (grown.empty()) {
            while (!addition.empty() && isSpace(addition.front())) addition.remove_prefix(1);
        } else if (first && !isSpace(grown.back()) && !addition.empty() && !isSpace(addition.front())) {
            grown += ' ';
        }
        first = false;
        // A piece of blanks alone adds nothing to an empty editor, so no update is made for it.
        if (addition.empty()) continue;
        setEditorText(grown + std::string(addition));
    }
    commit(false);
}

void PhoneSession::setEditorText(const std::string& text) {
    std::vector<FennowMessage> messages;
    {
        std::lock_guard lock(lock_);
        editorText_ = text;
        // The cursor goes to the end of the text, counted in UTF-16 units rather than bytes: a
        // letter followed by an emoji outside the basic plane counts 3.
        const auto cursor = static_cast<std::int64_t>(unicode::utf16Length(text));
        const auto effects = engine_.handleTextChanged(text, cursor, false, LiveUtteranceEngine::Clock::now());
        // An empty result alone does not mean blocked, so the engine is asked before the warning
        // is printed. editorText_ keeps the new text either way.
        if (effects.empty() && engine_.secureInputBlocked()) {
            std::cerr << "fennow-phone: Secure Input is on at the companion; the text was not sent\n";
        }
        messages = takeEffectsLocked(effects);
    }
    sendAll(messages);
}

void PhoneSession::setLiveText(const std::string& text) {
    std::string live = text;
    {
        std::lock_guard lock(lock_);
        const auto& committed = committedByCompanion_;
        // A script gives the whole utterance each time, but the companion may have committed its
        // beginning already. After a fold of "Hello ", the text "Hello world" goes to the editor
        // as "world". A text that is shorter than the committed part, or differs from it, does not
        // match and is used whole.
        if (!committed.empty() && live.compare(0, committed.size(), committed) == 0) live.erase(0, committed.size());
    }
    setEditorText(live);
}

void PhoneSession::commit(bool newline) {
    {
        std::lock_guard lock(lock_);
        committedByCompanion_.clear();  // the script's utterance ends here
    }
    if (newline) {
        std::string text;
        {
            std::lock_guard lock(lock_);
            text = editorText_;
        }
        // The line feed goes through the normal text path and the engine decides what to send for
        // it; no silence tick is made. setEditorText takes lock_ itself, so the lock is released
        // first.
        setEditorText(text + "\n");
        return;
    }
    std::vector<FennowMessage> messages;
    {
        std::lock_guard lock(lock_);
        // Commit as the silence timer would: a tick one silence interval (and a little) after the
        // last edit.
        if (const auto* composing = std::get_if<LiveUtteranceEngine::Composing>(&engine_.state())) {
            // No real time passes: with an interval of 1.5 s the engine is ticked as if at 1501 ms
            // after the last edit. The extra millisecond makes up for duration_cast rounding down,
            // which could otherwise land just short of the interval.
            const auto silence = std::chrono::duration_cast<LiveUtteranceEngine::Clock::duration>(
                std::chrono::duration<double>(engine_.silenceInterval()) + 1ms);
            messages = takeEffectsLocked(engine_.tick(composing->lastEditAt + silence));
        }
    }
    sendAll(messages);
}

void PhoneSession::sendKey(FennowKeyCode key, bool repeat) {
    std::vector<FennowMessage> messages;
    {
        std::lock_guard lock(lock_);
        // A key ends the script's utterance as a commit does, so a later preedit is not shortened
        // by text committed before the key.
        committedByCompanion_.clear();
        messages = takeEffectsLocked(engine_.handleControlKey(key, repeat));
    }
    if (messages.empty()) {
        std::cerr << "fennow-phone: Secure Input is on at the companion; the key was not sent\n";
    }
    sendAll(messages);
}

void PhoneSession::sendFile(const std::string& path, bool abandonAfterFirstChunk) {
    std::uint32_t transferID = 0;
    {
        // The number is recorded before streaming starts, so wait-ack looks for this transfer even
        // if it is abandoned, and an acknowledgement that comes early is matched too.
        std::lock_guard lock(lock_);
        transferID = nextTransferID_++;
        lastTransferID_ = transferID;
    }
    const std::filesystem::path file(path);
    const auto [kind, mimeType] = mediaTypeFor(file);
    // A cancelled send stops between chunks, as the phone's sender does: the protocol has no cancel,
    // so the companion hears nothing more of the transfer.
    std::stop_source cancel;
    try {
        const auto summary = MediaChunkStreamer::streamFile(
            file, transferID, kind, file.filename().string(), mimeType, options_.injectMode, options_.chunkSize, {},
            [this, &cancel, abandonAfterFirstChunk](const FennowMessage& message) {
                // A lost connection throws PhoneExit, which is none of the types caught below, so
                // it keeps its connectionLost code instead of being reported as a file failure.
                send(message);
                if (abandonAfterFirstChunk && message.is<MediaChunkPayload>()) cancel.request_stop();
            },
            cancel.get_token());
        std::cerr << "fennow-phone: sent " << path << " as transfer " << summary.transferID << " ("
                  << summary.totalBytes << " bytes in " << summary.totalChunks << " chunks)\n";
    } catch (const MediaChunkStreamer::CancellationError&) {
        std::cerr << "fennow-phone: abandoned " << path << " (transfer " << transferID << ") after its first chunk\n";
    } catch (const MediaChunkStreamerError&) {
        throw PhoneExit{PhoneExitCode::fileTransferFailed, "cannot send " + path + ": the file is empty"};
    } catch (const std::system_error& error) {
        throw PhoneExit{PhoneExitCode::fileTransferFailed, "cannot send " + path + ": " + error.what()};
    }
}

void PhoneSession::waitForAck(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        {
            std::unique_lock lock(lock_);
            const auto acknowledged = [&] {
                // Once a file has been sent, only its own acknowledgement counts; before that, any
                // will do. Entries are not removed from the set, so an acknowledgement that came
                // before the wait ends it at once.
                return lastTransferID_ ? acknowledgedTransfers_.contains(*lastTransferID_)
                                       : !acknowledgedTransfers_.empty();
            };
            // Waits at most 100 ms at a time, so that the engine is still ticked between the
            // slices.
            changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + tickInterval),
                                [&] { return acknowledged() || ended_; });
            // Tested before ended_, so a companion that acknowledges the file and then closes
            // counts as success.
            if (acknowledged()) return;
            if (ended_) {
                lock.unlock();
                throwConnectionLost("the companion closed the connection before acknowledging the file");
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw PhoneExit{PhoneExitCode::waitTimedOut, "no media acknowledgement within " +
                                                             std::to_string(limit.count()) + " ms"};
        }
        // With a duration of zero this does not wait: it ticks the engine once and sends the
        // result, so a silence commit can still fire during a long wait. It runs outside the block
        // above because pause takes lock_ itself.
        pause(0ms, true);
    }
}

void PhoneSession::pause(std::chrono::steady_clock::duration duration, bool tickEngine) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (true) {
        std::vector<FennowMessage> messages;
        {
            std::unique_lock lock(lock_);
            // Only the end of the session cuts a slice short; a notification for an ordinary
            // message goes back to waiting. A pause of 250 ms wakes after about 100, 200 and 250
            // ms.
            changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + tickInterval),
                                [&] { return ended_; });
            if (ended_) {
                lock.unlock();
                throwConnectionLost("the companion closed the connection");
            }
            if (tickEngine) messages = takeEffectsLocked(engine_.tick(LiveUtteranceEngine::Clock::now()));
        }
        sendAll(messages);
        // Tested at the end of the loop, so even a zero duration gets one check for the session's
        // end and, if asked for, one tick.
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

}  // namespace fennow::phone

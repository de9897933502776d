#pragma once
// The sending end of a media transfer: one media-begin, one media-chunk per piece of the file, one
// media-end, handed in order to the caller's send function. The receiving end is
// MediaTransferAssembler, whose checks this sequence passes.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <cstddef>
#include <stop_token>
#include <string>

#include "FennowProtocol/FennowMessage.h"

namespace fennow {

/// Errors of the streamer. Only emptyTransfer is raised by streamFile; file-system errors reach the
/// caller unchanged as std::system_error.
class MediaChunkStreamerError : public std::exception {
public:
    enum class Case { unreadableFile, emptyTransfer };

    static MediaChunkStreamerError unreadableFile() { return MediaChunkStreamerError(Case::unreadableFile); }
    static MediaChunkStreamerError emptyTransfer() { return MediaChunkStreamerError(Case::emptyTransfer); }

    explicit MediaChunkStreamerError(Case errorCase) : case_(errorCase) {}
    Case errorCase() const noexcept { return case_; }
    const char* what() const noexcept override;
    bool operator==(const MediaChunkStreamerError& other) const noexcept { return case_ == other.case_; }

private:
    Case case_;
};

/// A namespace without instances with one operation, streamFile.
class MediaChunkStreamer {
public:
    MediaChunkStreamer() = delete;

    /// Smallest and largest chunk sizes. The upper bound is the frame payload limit less the 28
    /// bytes that sealing adds on BLE, so a sealed chunk always fits a frame.
    static constexpr std::int64_t minChunkSize = 1'024;
    static constexpr std::int64_t maxChunkSize = 1'048'548;

    /// The result of a transfer.
    struct Summary {
        std::uint32_t transferID = 0;
        std::uint64_t totalBytes = 0;   // bytes actually sent in chunks
        std::uint32_t totalChunks = 0;  // chunk messages sent
        std::string sha256;             // the digest announced in the begin and end messages
        bool operator==(const Summary&) const = default;
    };

    /// Raised when the stop token was triggered between chunks; no media-end was sent.
    class CancellationError : public std::exception {
    public:
        const char* what() const noexcept override { return "media transfer cancelled"; }
    };

    /// Called after every chunk message with (bytes sent so far, announced total bytes).
    using ProgressHandler = std::function<void(std::uint64_t sent, std::uint64_t total)>;
    /// Delivers one message to the peer; an exception it throws ends the transfer at once.
    using SendMessage = std::function<void(const FennowMessage&)>;

    /// Clamps a wanted chunk size to [minChunkSize, maxChunkSize].
    static std::int64_t clampChunkSize(std::int64_t chunkSize) noexcept;

    /// Sends the file at `at` as one transfer and blocks until the last message was handed over.
    /// Order: size (0 => emptyTransfer, nothing sent), the whole file's digest, mediaBegin with the
    /// sanitised name (fallback "attachment.bin"), then per read of up to the clamped chunk size a
    /// mediaChunk and `onProgress` (may be empty), then mediaEnd. `stop` is checked before every
    /// read (CancellationError, no media-end). A file that changes while it is sent is sent as read;
    /// the summary reports what was sent.
    static Summary streamFile(const std::filesystem::path& at, std::uint32_t transferID, MediaKind kind,
                              const std::string& filename, const std::string& mimeType, MediaInjectMode injectMode,
                              std::int64_t chunkSize, const ProgressHandler& onProgress,
                              const SendMessage& sendMessage, std::stop_token stop);
};

}  // namespace fennow

template <>
struct std::hash<fennow::MediaChunkStreamerError> {
    std::size_t operator()(const fennow::MediaChunkStreamerError& e) const noexcept {
        return static_cast<std::size_t>(e.errorCase());
    }
};

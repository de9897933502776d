#pragma once
// The receiving end of one media transfer, and the file-name and digest helpers both ends share.
//
// An assembler writes the chunks announced by one media-begin payload into a fresh destination
// file and, on media-end, proves the file complete by its byte count, chunk count and SHA-256.
// A transfer that does not end in a successful finalize() never leaves its file behind: a failed
// proof deletes it at once, and an assembler released without a successful finalize() deletes it
// then.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "FennowProtocol/Bytes.h"
#include "FennowProtocol/FennowMessage.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace fennow {

/// Why a transfer was refused. Every case carries the value that was expected and the one found.
/// The errors carry no user-facing text.
class MediaTransferError : public std::exception {
public:
    enum class Case { transferMismatch, byteCountOverflow, byteCountMismatch, chunkCountMismatch, digestMismatch };

    /// A chunk or the end payload names another transfer: expected = the begin payload's id.
    struct TransferMismatch {
        std::uint32_t expected;
        std::uint32_t actual;
        bool operator==(const TransferMismatch&) const = default;
    };
    /// A chunk would take the file past totalBytes: actual = the count including that chunk.
    struct ByteCountOverflow {
        std::uint64_t expected;
        std::uint64_t actual;
        bool operator==(const ByteCountOverflow&) const = default;
    };
    /// Fewer bytes arrived than announced.
    struct ByteCountMismatch {
        std::uint64_t expected;
        std::uint64_t actual;
        bool operator==(const ByteCountMismatch&) const = default;
    };
    /// The chunk count differs from the end payload's: expected = the end payload's count.
    struct ChunkCountMismatch {
        std::uint32_t expected;
        std::uint32_t actual;
        bool operator==(const ChunkCountMismatch&) const = default;
    };
    /// The computed digest differs: expected = the begin payload's digest lower-cased.
    struct DigestMismatch {
        std::string expected;
        std::string actual;
        bool operator==(const DigestMismatch&) const = default;
    };

    using Value = std::variant<TransferMismatch, ByteCountOverflow, ByteCountMismatch, ChunkCountMismatch, DigestMismatch>;

    static MediaTransferError transferMismatch(std::uint32_t expected, std::uint32_t actual) {
        return MediaTransferError(TransferMismatch{expected, actual});
    }
    static MediaTransferError byteCountOverflow(std::uint64_t expected, std::uint64_t actual) {
        return MediaTransferError(ByteCountOverflow{expected, actual});
    }
    static MediaTransferError byteCountMismatch(std::uint64_t expected, std::uint64_t actual) {
        return MediaTransferError(ByteCountMismatch{expected, actual});
    }
    static MediaTransferError chunkCountMismatch(std::uint32_t expected, std::uint32_t actual) {
        return MediaTransferError(ChunkCountMismatch{expected, actual});
    }
    static MediaTransferError digestMismatch(std::string expected, std::string actual) {
        return MediaTransferError(DigestMismatch{std::move(expected), std::move(actual)});
    }

    explicit MediaTransferError(Value value) : value_(std::move(value)) {}

    Case errorCase() const noexcept { return static_cast<Case>(value_.index()); }
    const Value& value() const noexcept { return value_; }

    /// A developer-facing name of the case (not shown to users).
    const char* what() const noexcept override;

    bool operator==(const MediaTransferError& other) const { return value_ == other.value_; }

private:
    Value value_;
};

/// Writes one media transfer into a file and verifies it. Not safe for concurrent use: its holder
/// calls it from one thread. Neither copyable nor movable (it owns the open destination file).
class MediaTransferAssembler final {
public:
    /// The fallback name both ends pass to sanitizeFilename.
    static constexpr std::string_view defaultFallbackName = "attachment.bin";

    /// Longest name sanitizeFilename returns, in UTF-8 bytes: the file-name limit of Linux (255)
    /// less the media cache's "<8 hex digits>_" prefix, so the cached file's name always fits.
    static constexpr std::size_t maxFilenameBytes = 255 - 9;

    /// Creates the folder holding `destinationURL` (missing parents too, mode 0700) and a new,
    /// empty destination file (mode 0600). The file must not exist yet: an existing file or a
    /// symbolic link at that path is never opened or emptied; the error is thrown (EEXIST) and no
    /// assembler results. File-system errors are std::system_error.
    ///
    /// With a `partialURL` the bytes are written there instead (same rules), and a successful
    /// finalize() renames that file to `destinationURL` (never replacing a file there: EEXIST, and
    /// the partial file is deleted). Whatever a crash leaves is then only ever a partial file, which
    /// its owner recognises by name.
    MediaTransferAssembler(MediaBeginPayload metadata, std::filesystem::path destinationURL,
                           std::filesystem::path partialURL = {});
    ~MediaTransferAssembler();

    MediaTransferAssembler(const MediaTransferAssembler&) = delete;
    MediaTransferAssembler& operator=(const MediaTransferAssembler&) = delete;

    /// Appends one chunk. Throws transferMismatch for another transfer id and byteCountOverflow
    /// when the chunk would take the file past totalBytes (nothing is written then). A write error
    /// is thrown as std::system_error and nothing is counted. An empty chunk counts as a chunk.
    void appendChunk(std::uint32_t transferID, ByteView data);

    /// Closes the file and verifies it; returns the destination of the verified file, which then
    /// belongs to the caller. Checks in order: transfer id (transferMismatch, the file stays open),
    /// close (std::system_error), byte count, chunk count, then the digest against both announced
    /// digests, compared lower-cased. A failed check after the close deletes the file.
    std::filesystem::path finalize(const MediaEndPayload& endPayload);

    const MediaBeginPayload& metadata() const noexcept { return metadata_; }
    const std::filesystem::path& destinationURL() const noexcept { return destinationURL_; }
    std::uint64_t receivedBytes() const noexcept { return receivedBytes_; }
    std::uint32_t receivedChunks() const noexcept { return receivedChunks_; }

    /// Turns a name sent by the peer into one safe file-name component: the last path component
    /// (slash or backslash), without "..", control characters, ":" and leading full stops, trimmed
    /// of white space, at most 120 user-perceived characters (the extension's first 12 kept) and
    /// at most maxFilenameBytes UTF-8 bytes. Invalid UTF-8 is repaired to U+FFFD first. An empty
    /// result gives `fallbackName` unchanged.
    static std::string sanitizeFilename(std::string_view name, std::string_view fallbackName);

    /// SHA-256 of `data` as 64 lower-case hexadecimal digits.
    static std::string sha256Hex(ByteView data);

    /// SHA-256 of a file's content, read in pieces of at most `chunkSize` bytes, as 64 lower-case
    /// hexadecimal digits. File-system errors are std::system_error; a chunk size below 1 is
    /// std::invalid_argument.
    static std::string sha256Hex(const std::filesystem::path& fileURL, std::int64_t chunkSize);

private:
    void closeFile() noexcept;
    void deleteFile() noexcept;

    MediaBeginPayload metadata_;
    std::filesystem::path destinationURL_;
    std::filesystem::path writtenURL_;  // the partial file, or the destination itself
    std::uint64_t receivedBytes_ = 0;
    std::uint32_t receivedChunks_ = 0;
    int fileHandle_ = -1;
    evp_md_ctx_st* hasher_ = nullptr;
    bool isFinalized_ = false;
    bool verified_ = false;
    bool fileDeleted_ = false;
};

}  // namespace fennow

// MediaChunkStreamer: one file as media-begin, media-chunk..., media-end.

#include "FennowProtocol/MediaChunkStreamer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "FennowProtocol/MediaTransferAssembler.h"

namespace fennow {
namespace {

// Sends one file to a peer as a begin message, a run of chunk messages and an end message, through
// a send function the caller supplies. streamFile takes the size and the digest before the first
// message, because the begin message carries both. It then opens the file again and lets readUpTo
// fill one reused buffer per chunk. Errors and cancellation leave by exception, so an end message
// goes out only after the file was read to its end.
[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Reads until `buffer` is full or the end of the file; returns the count read (0 at the end).
std::size_t readUpTo(int fd, Bytes& buffer, const std::filesystem::path& path) {
    // One read may return less than asked, so the pieces add up here: for a 4,096-byte buffer,
    // 3,000 bytes and then 1,096.
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "read " + path.string());
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

}  // namespace

const char* MediaChunkStreamerError::what() const noexcept {
    switch (case_) {
        case Case::unreadableFile: return "media streamer: unreadableFile";
        case Case::emptyTransfer: return "media streamer: emptyTransfer";
    }
    return "media streamer error";
}

std::int64_t MediaChunkStreamer::clampChunkSize(std::int64_t chunkSize) noexcept {
    if (chunkSize < minChunkSize) return minChunkSize;
    if (chunkSize > maxChunkSize) return maxChunkSize;
    return chunkSize;
}

MediaChunkStreamer::Summary MediaChunkStreamer::streamFile(const std::filesystem::path& at, std::uint32_t transferID,
                                                           MediaKind kind, const std::string& filename,
                                                           const std::string& mimeType, MediaInjectMode injectMode,
                                                           std::int64_t chunkSize, const ProgressHandler& onProgress,
                                                           const SendMessage& sendMessage, std::stop_token stop) {
    const std::int64_t pieceSize = clampChunkSize(chunkSize);

    struct stat st{};
    if (::stat(at.c_str(), &st) != 0) throwErrno(errno, "stat " + at.string());
    const auto announcedBytes = static_cast<std::uint64_t>(st.st_size);
    if (st.st_size <= 0) throw MediaChunkStreamerError::emptyTransfer();

    const std::string digest = MediaTransferAssembler::sha256Hex(at, pieceSize);
    const std::string name =
        MediaTransferAssembler::sanitizeFilename(filename, MediaTransferAssembler::defaultFallbackName);

    sendMessage(FennowMessage::mediaBegin(
        MediaBeginPayload{transferID, kind, name, mimeType, announcedBytes, digest, injectMode}));

    const int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwErrno(errno, "open " + at.string());
    // The send and progress functions can throw, so a destructor closes the descriptor.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }  // close errors ignored
    } closer{fd};

    Summary summary{transferID, 0, 0, digest};
    Bytes buffer(static_cast<std::size_t>(pieceSize));
    for (;;) {
        // This is also checked before the read that finds the end, so a stop requested during the
        // last chunk's callback still cancels the transfer.
        if (stop.stop_requested()) throw CancellationError();
        const std::size_t count = readUpTo(fd, buffer, at);
        if (count == 0) break;
        // Only the bytes just read are copied; the buffer keeps its full size for the next round.
        // With 1,024-byte pieces a 2,500-byte file goes out as 1,024, 1,024 and 452 bytes, and the
        // last copy leaves out the 572 old bytes behind them.
        sendMessage(FennowMessage::mediaChunk(transferID, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count))));
        summary.totalBytes += count;
        summary.totalChunks += 1;
        if (onProgress) onProgress(summary.totalBytes, announcedBytes);
    }

    sendMessage(FennowMessage::mediaEnd(MediaEndPayload{transferID, summary.totalChunks, digest}));
    return summary;
}

}  // namespace fennow

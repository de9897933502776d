// MediaTransferAssembler: writes one transfer to a fresh file and proves it by size, count and digest.

#include "FennowProtocol/MediaTransferAssembler.h"

#include <fcntl.h>
#include <stdio.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "FennowProtocol/LocalFiles.h"

namespace fennow {
namespace {

// Receives one transfer into a newly created file and hands out its path only after proof. The
// constructor opens the file and starts a running SHA-256, appendChunk writes, hashes and counts
// each chunk, and finalize closes the file and compares the totals and the digest with what the
// peer announced. The destructor deletes the file unless verified_ was set, which covers abandoned
// transfers. The sha256Hex functions compute the same kind of digest for data in memory or a file
// on disk, without an assembler.
[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string toHex(const unsigned char* digest, unsigned int length) { return hexLower(ByteView(digest, length)); }

std::string lowercasedASCII(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    DigestContext() {
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            throw std::bad_alloc();
        }
    }
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
};

// Ends the running digest: the context takes no more data afterwards unless it is initialised
// again. SHA-256 fills 32 bytes of the buffer, which become 64 digits.
std::string finishHex(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
    return toHex(digest, length);
}

// Creates every missing folder of `folder`, each with mode 0700; existing ones are left as they are.
void createFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    if (const int error = LocalFiles::makePrivateFolders(folder)) throwErrno(error, "create folder " + folder.string());
}

}  // namespace

const char* MediaTransferError::what() const noexcept {
    // errorCase() casts the variant's index, so Case and the alternatives of Value must stay in
    // the same order.
    switch (errorCase()) {
        case Case::transferMismatch: return "media transfer: transferMismatch";
        case Case::byteCountOverflow: return "media transfer: byteCountOverflow";
        case Case::byteCountMismatch: return "media transfer: byteCountMismatch";
        case Case::chunkCountMismatch: return "media transfer: chunkCountMismatch";
        case Case::digestMismatch: return "media transfer: digestMismatch";
    }
    return "media transfer error";
}

// writtenURL_ falls back to destinationURL_, which is already set because members are initialised
// in the order the class declares them; swapping the two declarations would break this.
MediaTransferAssembler::MediaTransferAssembler(MediaBeginPayload metadata, std::filesystem::path destinationURL,
                                               std::filesystem::path partialURL)
    : metadata_(std::move(metadata)),
      destinationURL_(std::move(destinationURL)),
      writtenURL_(partialURL.empty() ? destinationURL_ : std::move(partialURL)) {
    hasher_ = EVP_MD_CTX_new();
    if (hasher_ == nullptr || EVP_DigestInit_ex(hasher_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(hasher_);
        throw std::bad_alloc();
    }
    try {
        createFolders(destinationURL_.parent_path());
        if (writtenURL_ != destinationURL_) createFolders(writtenURL_.parent_path());
        // A fresh file only: never empty or follow whatever is already at the path.
        const int fd = ::open(writtenURL_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throwErrno(errno, "create " + writtenURL_.string());
        fileHandle_ = fd;
    } catch (...) {
        EVP_MD_CTX_free(hasher_);
        throw;
    }
}

MediaTransferAssembler::~MediaTransferAssembler() {
    closeFile();
    if (!verified_) deleteFile();
    EVP_MD_CTX_free(hasher_);
}

void MediaTransferAssembler::closeFile() noexcept {
    if (fileHandle_ >= 0) {
        ::close(fileHandle_);  // the descriptor is gone whatever close returns
        fileHandle_ = -1;
    }
}

void MediaTransferAssembler::deleteFile() noexcept {
    // A second unlink could hit a file that someone else has created at this path since, so the
    // flag lets only the first call through.
    if (fileDeleted_) return;
    fileDeleted_ = true;
    ::unlink(writtenURL_.c_str());  // errors ignored
}

void MediaTransferAssembler::appendChunk(std::uint32_t transferID, ByteView data) {
    if (transferID != metadata_.transferID) throw MediaTransferError::transferMismatch(metadata_.transferID, transferID);
    // Overflow-safe: the new total, saturated, compared with the announced size.
    const std::uint64_t length = data.size();
    // With 1,000 bytes announced and 900 received, a chunk of 200 gives 1,100 and is refused
    // before a byte is written. A sum past UINT64_MAX would wrap to a small number and slip
    // through, so it is held at UINT64_MAX.
    const std::uint64_t newTotal = length > UINT64_MAX - receivedBytes_ ? UINT64_MAX : receivedBytes_ + length;
    if (newTotal > metadata_.totalBytes) throw MediaTransferError::byteCountOverflow(metadata_.totalBytes, newTotal);
    if (fileHandle_ < 0) throwErrno(EBADF, "write " + writtenURL_.string());

    // Positioned writes at the counted offset: bytes of a failed write are overwritten by the
    // next chunk, so the file always matches what was counted.
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::pwrite(fileHandle_, data.data() + written, data.size() - written,
                                   static_cast<off_t>(receivedBytes_ + written));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "write " + writtenURL_.string());
        }
        // A write that makes no progress could repeat this loop forever, so zero counts as an I/O
        // error.
        if (n == 0) throwErrno(EIO, "write " + writtenURL_.string());
        written += static_cast<std::size_t>(n);
    }
    // The digest is fed only once the whole chunk is written, so after a failed write the same
    // chunk can be appended again without being hashed twice.
    if (!data.empty() && EVP_DigestUpdate(hasher_, data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 failed");
    receivedBytes_ = newTotal;
    receivedChunks_ += 1;
}

std::filesystem::path MediaTransferAssembler::finalize(const MediaEndPayload& endPayload) {
    if (endPayload.transferID != metadata_.transferID) {
        throw MediaTransferError::transferMismatch(metadata_.transferID, endPayload.transferID);
    }
    if (isFinalized_) throwErrno(EBADF, "finalize " + destinationURL_.string());

    // Close; on Linux the descriptor is released even when close reports an error.
    // Finalised from here on, even when the close fails: a second call must not pass the checks
    // and hand out the path of the deleted file.
    const int fd = fileHandle_;
    // Cleared before the close so that the destructor does not close the same number again, which
    // might by then belong to another open file.
    fileHandle_ = -1;
    isFinalized_ = true;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        // deleteFile calls unlink, which may change errno, so the close error is saved first.
        const int error = errno;
        deleteFile();
        throwErrno(error, "close " + destinationURL_.string());
    }

    // appendChunk refuses bytes past the announced size, so a difference here means too few, such
    // as 2,048 of 2,500.
    if (receivedBytes_ != metadata_.totalBytes) {
        deleteFile();
        throw MediaTransferError::byteCountMismatch(metadata_.totalBytes, receivedBytes_);
    }
    // The right bytes in the wrong number of pieces fail too: 2,048 and 452 make 2,500, but the
    // count is 2 where the end payload may say 3.
    if (receivedChunks_ != endPayload.totalChunks) {
        deleteFile();
        throw MediaTransferError::chunkCountMismatch(endPayload.totalChunks, receivedChunks_);
    }
    const std::string actual = finishHex(hasher_);
    const std::string expected = lowercasedASCII(metadata_.sha256);
    if (actual != expected || actual != lowercasedASCII(endPayload.sha256)) {
        deleteFile();
        throw MediaTransferError::digestMismatch(expected, actual);
    }
    if (writtenURL_ != destinationURL_) {
        // The file takes its final name only after the checks above have passed. On failure
        // deleteFile removes the partial file, not whatever holds the destination name.
        if (const int error = LocalFiles::moveWithoutReplacing(writtenURL_, destinationURL_); error != 0) {
            deleteFile();
            throwErrno(error, "rename to " + destinationURL_.string());
        }
    }
    verified_ = true;
    return destinationURL_;
}

std::string MediaTransferAssembler::sha256Hex(ByteView data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return toHex(digest, length);
}

std::string MediaTransferAssembler::sha256Hex(const std::filesystem::path& fileURL, std::int64_t chunkSize) {
    // With a size of 0 the read below would return 0 at once and look like the end of the file,
    // giving the digest of empty input.
    if (chunkSize < 1) throw std::invalid_argument("sha256Hex: chunk size must be at least 1");
    const int fd = ::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwErrno(errno, "open " + fileURL.string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    DigestContext digest;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(chunkSize));
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "read " + fileURL.string());
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(digest.ctx, buffer.data(), static_cast<std::size_t>(n)) != 1) throw std::runtime_error("SHA-256 failed");
    }
    return finishHex(digest.ctx);
}

}  // namespace fennow

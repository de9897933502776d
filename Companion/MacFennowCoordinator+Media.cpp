#include "Companion/MacFennowCoordinator+Private.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <tuple>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>

#include "Companion/Localization.h"
#include "FennowSync/MediaCacheManager.h"

namespace fennow {

using coordinator_detail::clipboardNotSavedMessage;
using coordinator_detail::notPerformedError;
using coordinator_detail::secureInputError;

namespace {

// Transfers one session may have open at once; a further begin is refused (each holds an open
// file). A phone sends one file at a time.
constexpr std::size_t maxOpenTransfersPerSession = 8;

// The sweep after each received file keeps every file younger than this: the one just received (its
// path already on its way to the phone, pasted or typed) and the ones just before it, which a paste
// may still be reading.
constexpr auto recentFileGrace = std::chrono::minutes(5);

// "1.9 GB", "300 MB", "12 KB": sizes for a person, in the binary units of the cache limit the
// preferences set (a GB there is 2^30 bytes).
std::string readableSize(std::uint64_t bytes) {
    static constexpr const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    long double value = static_cast<long double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    // One decimal below 10, none above; whole numbers printed without a locale.
    const auto tenths = static_cast<std::uint64_t>(value * 10 + 0.5L);
    std::string text = value < 10 ? std::to_string(tenths / 10) + "." + std::to_string(tenths % 10)
                                   : std::to_string(static_cast<std::uint64_t>(value + 0.5L));
    return text + " " + units[unit];
}

// Why a file was not received, for the phone to show beside its failed acknowledgement, and whether
// sending it again may work without the user changing anything on the desktop.
ErrorPayload transferError(std::string message, bool recoverable) {
    return ErrorPayload{FennowErrorCode::transferFailed, std::move(message), recoverable};
}

// A file-system error while the file was being created or written.
ErrorPayload fileSystemError(const std::error_code& code) {
    const int value = code.category() == std::generic_category() || code.category() == std::system_category()
                          ? code.value()
                          : 0;
    switch (value) {
    case ENOSPC:
    case EDQUOT:
        return transferError("The desktop's disk is full: the file was not saved. Free some space, then send it again.",
                             false);
    case EFBIG:
        return transferError("The file is larger than the desktop's file system takes.", false);
    case EROFS:
    case EACCES:
    case EPERM:
        return transferError("The desktop cannot write to its file cache (" + code.message() +
                                 "): the file was not saved.",
                             false);
    default:
        return transferError("The desktop could not save the file (" + code.message() + ").", true);
    }
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int64_t cappedByteCount(std::uint64_t bytes) {
    return bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(bytes);
}

std::optional<std::uint64_t> freeBytesAt(const std::filesystem::path& path) {
    auto probe = path;
    std::error_code ec;
    while (!probe.empty() && !std::filesystem::exists(probe, ec)) {
        if (probe == probe.parent_path()) break;
        probe = probe.parent_path();
    }
    struct statvfs info {};
    if (::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
    const long double bytes = static_cast<long double>(info.f_bavail) * static_cast<long double>(info.f_frsize);
    if (bytes >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace

// MARK: - Media and clipboard

QCoro::Task<void> MacFennowCoordinator::sendMediaAck(std::shared_ptr<Session> session, MediaAckPayload ack) {
    auto message = FennowMessage::mediaAck(std::move(ack));
    co_await sendToPhone(session, std::move(message));
}

QCoro::Task<void> MacFennowCoordinator::sendMediaFailure(std::shared_ptr<Session> session, std::uint32_t transferID,
                                                         ErrorPayload reason) {
    // The reason first: a phone that shows the failed acknowledgement has it by then. The error
    // names no transfer, so two failures (transfers closed as idle together) go out one pair after
    // the other, never interleaved: each error is followed by its own failed acknowledgement.
    auto alive = alive_;
    const std::function<bool()> busy = [this] { return sendingMediaFailure_; };
    if (!co_await waitWhile(busy, std::chrono::milliseconds(10'000), std::chrono::milliseconds(5))) co_return;
    sendingMediaFailure_ = true;
    auto error = FennowMessage::error(std::move(reason));
    co_await sendToPhone(session, std::move(error));
    if (!*alive) co_return;
    MediaAckPayload failed{transferID, MediaAckStatus::failed, std::nullopt, MediaInjectAction::none};
    co_await sendMediaAck(session, std::move(failed));
    if (!*alive) co_return;
    sendingMediaFailure_ = false;
}

QCoro::Task<void> MacFennowCoordinator::handleMediaBegin(MediaBeginPayload begin, std::shared_ptr<Session> session) {
    auto alive = alive_;
    if (isSecureInputOn()) {
        MediaAckPayload blocked{begin.transferID, MediaAckStatus::blockedSecureInput, std::nullopt,
                                MediaInjectAction::none};
        co_await sendMediaAck(session, std::move(blocked));
        co_return;
    }
    const auto key = std::make_pair(session->token, begin.transferID);
    const auto openOfSession = std::count_if(activeTransfers_.begin(), activeTransfers_.end(), [&](const auto& entry) {
        return entry.first.first == session->token && entry.first != key;  // a begin with the same id replaces it
    });
    if (static_cast<std::size_t>(openOfSession) >= maxOpenTransfersPerSession) {
        co_await sendMediaFailure(session, begin.transferID,
                                  transferError("Too many files from this phone are still open on the desktop (a "
                                                "cancelled send keeps its place for " +
                                                    idleLimitText() + "): send the file again then.",
                                                true));
        co_return;
    }
    // A transfer the cache could never keep beside its pinned files, or the disk cannot hold, is
    // refused up front, counting what the open transfers already claim.
    const auto root = cacheManager_->rootDirectory();
    const auto limit = preferences_->cacheMaxBytes();
    auto cache = cacheManager_;
    std::optional<std::uint64_t> freeBytes;
    std::uint64_t pinnedBytes = 0;
    try {
        auto job12 = [root, cache] { return std::make_pair(freeBytesAt(root), cache->pinnedCachedBytes()); };
        std::tie(freeBytes, pinnedBytes) = co_await offLoop(std::move(job12));
    } catch (...) {
    }
    if (!*alive || !isActive(session)) co_return;
    std::uint64_t claimed = begin.totalBytes;
    std::uint64_t unwritten = begin.totalBytes;
    for (const auto& [other, open] : activeTransfers_) {
        if (other == key) continue;
        claimed = saturatingAdd(claimed, open->announcedBytes);
        unwritten = saturatingAdd(unwritten, open->announcedBytes - std::min(open->writtenBytes, open->announcedBytes));
    }
    std::optional<ErrorPayload> refusal;
    if (saturatingAdd(begin.totalBytes, pinnedBytes) > limit) {
        refusal = pinnedBytes == 0
                      ? transferError("The file (" + readableSize(begin.totalBytes) +
                                          ") is larger than the desktop's file cache (" + readableSize(limit) +
                                          "): raise the cache limit in the desktop's preferences to receive it.",
                                      false)
                      : transferError("The file (" + readableSize(begin.totalBytes) +
                                          ") does not fit in the desktop's file cache: pinned files take " +
                                          readableSize(pinnedBytes) + " of its " + readableSize(limit) +
                                          ". Unpin files or raise the cache limit on the desktop, then send it again.",
                                      false);
    } else if (saturatingAdd(claimed, pinnedBytes) > limit) {
        refusal = transferError("Other files still open on the desktop take the cache's room (a cancelled send keeps "
                                "its place for " +
                                    idleLimitText() + "): send the file again then.",
                                true);
    } else if (freeBytes && begin.totalBytes > *freeBytes) {
        refusal = transferError("The desktop's disk has " + readableSize(*freeBytes) + " free, not enough for the file (" +
                                    readableSize(begin.totalBytes) + "). Free some space, then send it again.",
                                false);
    } else if (freeBytes && unwritten > *freeBytes) {
        refusal = transferError("Other files still open on the desktop take the free disk space it has (" +
                                    readableSize(*freeBytes) + "): send the file again when they are done.",
                                true);
    }
    if (refusal) {
        co_await sendMediaFailure(session, begin.transferID, std::move(*refusal));
        co_return;
    }
    const auto date = now();
    std::shared_ptr<Transfer> transfer;
    std::optional<ErrorPayload> failure;
    try {
        auto job13 = [cache, begin, date] {
            auto allocation = cache->allocateDestinationURL(begin.filename, date);
            auto entry = std::make_shared<Transfer>();
            entry->assembler = std::make_shared<MediaTransferAssembler>(begin, allocation.url, allocation.partialURL);
            entry->shortID = allocation.id;
            entry->partialURL = allocation.partialURL;
            entry->announcedBytes = begin.totalBytes;
            return entry;
        };
        transfer = co_await offLoop(std::move(job13));
    } catch (const std::system_error& error) {
        failure = fileSystemError(error.code());
    } catch (...) {
        failure = transferError("The desktop could not save the file.", true);
    }
    if (!*alive || !isActive(session)) co_return;
    if (!transfer) {
        co_await sendMediaFailure(session, begin.transferID,
                                  failure.value_or(transferError("The desktop could not save the file.", true)));
        co_return;
    }
    activeTransfers_[key] = transfer;
    record(DiagnosticCategory::media, MessageType::mediaBegin, cappedByteCount(begin.totalBytes), session->transport);
    closeTransferWhenIdle(key, session);
}

std::string MacFennowCoordinator::idleLimitText() const {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(timings_.transferIdleLimit).count();
    if (seconds == 60) return "a minute";
    if (seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
    return std::to_string(std::max<std::int64_t>(seconds, 1)) + (seconds == 1 ? " second" : " seconds");
}

void MacFennowCoordinator::discardOpenTransfers() {
    // A chunk being written, or the coroutine waiting for it, still holds its transfer when the
    // program ends, so its assembler would never delete the partial file: it is deleted here (the
    // write then goes to the unlinked file). A few unlink calls, once, as the program stops.
    for (const auto& [key, transfer] : activeTransfers_) {
        if (!transfer->partialURL.empty()) ::unlink(transfer->partialURL.c_str());
    }
    activeTransfers_.clear();
}

QCoro::Task<void> MacFennowCoordinator::closeTransferWhenIdle(std::pair<std::uint64_t, std::uint32_t> key,
                                                              std::weak_ptr<Session> weakSession) {
    // The protocol has no cancel: a phone that cancels a send, or whose file became unreadable,
    // just stops sending it. Without this the transfer would hold its open file, its partial file,
    // a slot and its announced size for the rest of the session.
    auto alive = alive_;
    const std::weak_ptr<Transfer> watched = activeTransfers_.at(key);
    const auto limit = std::max(timings_.transferIdleLimit, std::chrono::milliseconds(1));
    for (;;) {
        const auto current = activeTransfers_.find(key);
        if (current == activeTransfers_.end() || current->second != watched.lock()) co_return;  // ended or replaced
        const auto idle = std::chrono::steady_clock::now() - current->second->lastActivity;
        if (!current->second->writing && idle >= limit) break;
        const auto rest = current->second->writing
                              ? limit
                              : std::chrono::ceil<std::chrono::milliseconds>(limit - idle);
        co_await sleepers_->sleep(rest);
        if (!*alive) co_return;
    }
    activeTransfers_.erase(key);  // its assembler deletes the partial file
    auto session = weakSession.lock();
    record(DiagnosticCategory::media, std::nullopt, std::nullopt,
           session ? std::optional<TransportMode>(session->transport) : std::nullopt,
           std::string("transfer_idle_closed"));
    if (!isActive(session)) co_return;
    // A phone that was only slow learns that its file will not arrive.
    co_await sendMediaFailure(session, key.second,
                              transferError("The desktop stopped waiting for the rest of the file after " +
                                                idleLimitText() + " without any of it: send it again.",
                                            true));
}

QCoro::Task<void> MacFennowCoordinator::handleMediaChunk(std::uint32_t transferID, Bytes data,
                                                         std::shared_ptr<Session> session) {
    auto alive = alive_;
    const auto key = std::make_pair(session->token, transferID);
    auto it = activeTransfers_.find(key);
    if (it == activeTransfers_.end()) co_return;
    auto transfer = it->second;
    const std::uint64_t size = data.size();
    bool ok = true;
    std::optional<ErrorPayload> failure;
    transfer->writing = true;
    try {
        auto job14 = [transfer, transferID, data = std::move(data)] {
            transfer->assembler->appendChunk(transferID, data);
        };
        co_await offLoop(std::move(job14));
    } catch (const std::system_error& error) {
        ok = false;
        failure = fileSystemError(error.code());
    } catch (...) {
        ok = false;
    }
    if (!*alive) co_return;
    transfer->writing = false;
    transfer->lastActivity = std::chrono::steady_clock::now();
    if (ok) {
        transfer->writtenBytes = saturatingAdd(transfer->writtenBytes, size);
        co_return;
    }
    auto current = activeTransfers_.find(key);
    if (current != activeTransfers_.end() && current->second == transfer) activeTransfers_.erase(current);
    if (!isActive(session)) co_return;
    co_await sendMediaFailure(session, transferID,
                              failure.value_or(transferError("The file's data went past the size it announced: it "
                                                             "was not saved. Send it again.",
                                                             true)));
}

QCoro::Task<void> MacFennowCoordinator::handleMediaEnd(MediaEndPayload end, std::shared_ptr<Session> session) {
    auto alive = alive_;
    auto it = activeTransfers_.find({session->token, end.transferID});
    if (it == activeTransfers_.end()) co_return;
    auto transfer = it->second;
    activeTransfers_.erase(it);

    std::optional<std::filesystem::path> url;
    std::optional<ErrorPayload> failure;
    try {
        auto job15 = [transfer, end] { return transfer->assembler->finalize(end); };
        url = co_await offLoop(std::move(job15));
    } catch (const std::system_error& error) {
        failure = fileSystemError(error.code());
    } catch (...) {
    }
    if (!*alive) co_return;
    const MediaBeginPayload begin = transfer->assembler->metadata();
    if (!url) {
        if (isActive(session)) {
            co_await sendMediaFailure(session, end.transferID,
                                      failure.value_or(transferError("The file arrived incomplete or damaged (its "
                                                                     "size, pieces or checksum did not match): send "
                                                                     "it again.",
                                                                     true)));
        }
        co_return;
    }

    // 1. Into the focused application (only while the session is the active one).
    const auto delivery = co_await injectReceivedMedia(*url, begin, session);
    if (!delivery) co_return;
    // 2. Into the cache's index, whatever the injection did.
    co_await registerReceivedMedia(*transfer, *url, begin, delivery->action);
    if (!*alive || !isActive(session)) co_return;
    // 3. The phone's acknowledgement.
    MediaAckPayload ack{end.transferID, delivery->status, url->string(), delivery->action};
    co_await sendMediaAck(session, std::move(ack));
    if (!*alive) co_return;
    record(DiagnosticCategory::media, MessageType::mediaEnd, cappedByteCount(begin.totalBytes), session->transport,
           std::string(toString(delivery->status)));
}

QCoro::Task<std::optional<MacFennowCoordinator::MediaDelivery>> MacFennowCoordinator::injectReceivedMedia(
    std::filesystem::path url, MediaBeginPayload begin, std::shared_ptr<Session> session) {
    auto alive = alive_;
    if (!isActive(session)) co_return MediaDelivery{MediaAckStatus::received, MediaInjectAction::none};
    if (!co_await waitForPasteFetch()) co_return std::nullopt;
    if (!isActive(session)) co_return MediaDelivery{MediaAckStatus::received, MediaInjectAction::none};
    const MacHostSnapshot snapshot = host_.hostMonitor->pollNow();
    auto result = SmartInjectionResult::blockedSecureInput();
    if (!isSecureInputOn()) {
        // The injector reads the old clipboard and decodes an image off the loop meanwhile.
        result = co_await host_.mediaInjector->injectMedia(url.string(), begin.kind, begin.injectMode, snapshot,
                                                           makeClassifier(), preferences_->restoreClipboardAfterPaste());
        if (!*alive) co_return std::nullopt;
    }
    switch (result.kind) {
    case SmartInjectionResult::Kind::pasted:
        lastSyntheticKeyAt_ = std::chrono::steady_clock::now();
        co_return MediaDelivery{MediaAckStatus::injected, MediaInjectAction::clipboardPaste};
    case SmartInjectionResult::Kind::needsAccessibility:
        setStatusBannerMessage(localizedText("banner.accessibility_needed"));
        co_return MediaDelivery{MediaAckStatus::received, MediaInjectAction::clipboardPaste};
    case SmartInjectionResult::Kind::blockedSecureInput:
        co_return MediaDelivery{MediaAckStatus::blockedSecureInput, MediaInjectAction::none};
    case SmartInjectionResult::Kind::failed:
    case SmartInjectionResult::Kind::clipboardNotSaved:
        // Nowhere to paste it (no clipboard, nothing in front, or the user's clipboard could not be
        // kept): the file is in the cache all the same, so the phone hears "received", not "failed".
        co_return MediaDelivery{MediaAckStatus::received, MediaInjectAction::none};
    case SmartInjectionResult::Kind::escapedPath:
        break;
    }
    // The path is typed by the input method; without one that can take it, the file is only received.
    // When the user's own input source is in front (ours was restored after the last dictation), the
    // takeover brings ours back first and its engine reports itself active a moment later: that is
    // waited for, within a bound.
    if (!result.escapedPath.empty()) {
        host_.autoTakeover->ensureFennowInputSourceActiveIfEnabled();
        if (!co_await waitForInputMethodAfterTakeover()) co_return std::nullopt;
        // Our engine may have come up in a password field: nothing is typed there.
        if (secureInputNow()) co_return MediaDelivery{MediaAckStatus::blockedSecureInput, MediaInjectAction::none};
    }
    if (inputMethodAvailable() && !result.escapedPath.empty() && isActive(session)) {
        auto insert = LocalIPCMessage::insertEscapedPath(result.escapedPath);
        co_await broadcast(std::move(insert));
        if (!*alive) co_return std::nullopt;
        if (host_.autoTakeover->isEnabled()) host_.autoTakeover->scheduleAutoRestore();
        co_return MediaDelivery{MediaAckStatus::injected, MediaInjectAction::terminalPath};
    }
    co_return MediaDelivery{MediaAckStatus::received, MediaInjectAction::none};
}

QCoro::Task<void> MacFennowCoordinator::registerReceivedMedia(const Transfer& transfer, std::filesystem::path path,
                                                              MediaBeginPayload begin, MediaInjectAction action) {
    auto alive = alive_;
    auto cache = cacheManager_;
    const auto date = now();
    const auto shortID = transfer.shortID;
    const double ttl = preferences_->cacheTTLSeconds();
    const std::uint64_t maxBytes = preferences_->cacheMaxBytes();
    try {
        auto job16 = [cache, shortID, path, begin, action, date, ttl, maxBytes] {
            cache->registerCompleted(shortID, path, begin.filename, begin.kind, action, date);
            // The user's size limit holds after every file, not only at the hourly sweep (pinned
            // files stay; the oldest unpinned go first). The file just received, already reported
            // to the phone as saved, and every other recent one stay whatever the size: the begin
            // refused what could not fit beside the pinned files.
            cache->evictIfNeeded(date, ttl, maxBytes, recentFileGrace);
        };
        co_await offLoop(std::move(job16));
    } catch (...) {
    }
    if (!*alive) co_return;
    co_await refreshRecentMedia();
}

QCoro::Task<bool> MacFennowCoordinator::waitForPasteFetch() {
    const std::function<bool()> unread = [this] { return host_.mediaInjector->isPasteAwaitingFetch(); };
    co_return co_await waitWhile(unread, timings_.pasteFetchWaitLimit, timings_.pasteFetchPoll);
}

QCoro::Task<void> MacFennowCoordinator::handleClipboardPush(ClipboardPushPayload push, std::shared_ptr<Session> session) {
    auto alive = alive_;
    if (!co_await waitForPasteFetch() || !isActive(session)) co_return;
    // Nothing is pasted into a password field (the injector knows only the system's state).
    auto result = SmartInjectionResult::blockedSecureInput();
    if (!isSecureInputOn()) {
        result = co_await host_.mediaInjector->injectClipboardPush(push, preferences_->restoreClipboardAfterPaste());
        if (!*alive) co_return;
    }
    switch (result.kind) {
    case SmartInjectionResult::Kind::pasted:
        lastSyntheticKeyAt_ = std::chrono::steady_clock::now();
        break;
    case SmartInjectionResult::Kind::blockedSecureInput:
    {
        auto error = FennowMessage::error(secureInputError());
        co_await sendToPhone(session, std::move(error));
        break;
    }
    case SmartInjectionResult::Kind::clipboardNotSaved:
    {
        // Pasting would have lost what the user had on the clipboard: the phone hears why nothing came.
        auto error = FennowMessage::error(ErrorPayload{FennowErrorCode::internalError, clipboardNotSavedMessage, true});
        co_await sendToPhone(session, std::move(error));
        break;
    }
    case SmartInjectionResult::Kind::needsAccessibility:
    case SmartInjectionResult::Kind::failed:
    case SmartInjectionResult::Kind::escapedPath:
    {
        // Not pasted (no X display, no way to post the paste keys, or the clipboard refused the text): the
        // phone is told.
        if (result.kind == SmartInjectionResult::Kind::needsAccessibility) {
            setStatusBannerMessage(localizedText("banner.accessibility_needed"));
        }
        record(DiagnosticCategory::media, MessageType::clipboardPush, std::nullopt, session->transport,
               std::string("clipboard_not_pasted"));
        auto error = FennowMessage::error(notPerformedError("The desktop could not paste the clipboard text"));
        co_await sendToPhone(session, std::move(error));
        break;
    }
    }
}

}  // namespace fennow

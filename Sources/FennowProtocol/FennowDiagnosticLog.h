#pragma once
// Bounded in-memory log of the companion's recent diagnostic events.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FennowProtocol/EnumStrings.h"
#include "FennowProtocol/FennowMessage.h"
#include "FennowProtocol/MessageType.h"

namespace fennow {

enum class DiagnosticCategory { transport, handshake, sync, media, ipc, security };

template <>
struct EnumStrings<DiagnosticCategory> {
    static constexpr std::array<std::pair<DiagnosticCategory, std::string_view>, 6> table{{
        {DiagnosticCategory::transport, "transport"},
        {DiagnosticCategory::handshake, "handshake"},
        {DiagnosticCategory::sync, "sync"},
        {DiagnosticCategory::media, "media"},
        {DiagnosticCategory::ipc, "ipc"},
        {DiagnosticCategory::security, "security"},
    }};
};

struct FennowDiagnosticEvent {
    std::chrono::system_clock::time_point timestamp{};
    DiagnosticCategory category = DiagnosticCategory::transport;
    std::optional<MessageType> messageType;
    std::optional<std::int64_t> byteCount;
    std::optional<std::int64_t> latencyMs;
    std::optional<TransportMode> transportMode;
    std::optional<std::string> statusCode;

    bool operator==(const FennowDiagnosticEvent&) const = default;
};

/// JSON coding: keys are the field names; "timestamp" is seconds since 2001-01-01 00:00:00 UTC
/// as a number, the message type its numeric code, absent optionals left out.
void to_json(nlohmann::json& j, const FennowDiagnosticEvent& event);
void from_json(const nlohmann::json& j, FennowDiagnosticEvent& event);

/// Keeps the newest `capacity()` events, oldest first. Thread-safe: every operation runs under
/// the log's own lock, one at a time.
class FennowDiagnosticLog {
public:
    static constexpr std::size_t minimumCapacity = 16;

    /// capacity = max(16, capacity).
    explicit FennowDiagnosticLog(std::int64_t capacity);

    std::size_t capacity() const noexcept { return capacity_; }

    void record(DiagnosticCategory category, std::optional<MessageType> messageType = std::nullopt,
                std::optional<std::int64_t> byteCount = std::nullopt,
                std::optional<std::int64_t> latencyMs = std::nullopt,
                std::optional<TransportMode> transportMode = std::nullopt,
                std::optional<std::string> statusCode = std::nullopt,
                std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now());

    /// A copy of the kept events, oldest first.
    std::vector<FennowDiagnosticEvent> snapshot() const;

    /// Kept events of `category`; all kept events when none is given.
    std::size_t count(std::optional<DiagnosticCategory> category = std::nullopt) const;

    /// Removes every event; the capacity stays.
    void clear();

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<FennowDiagnosticEvent> events_;
};

}  // namespace fennow

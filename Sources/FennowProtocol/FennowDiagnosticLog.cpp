/*
 * Keeps recent diagnostic events in a bounded queue and converts single events to and from JSON.
 * Recording appends at the back and drops from the front, so the order is that of the record()
 * calls, whatever timestamps they carry. The queue is shared between threads under one mutex,
 * while the JSON functions work on a caller's event and need no lock.
 */
#include "FennowProtocol/FennowDiagnosticLog.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "FennowProtocol/StrictJSON.h"

namespace fennow {

using nlohmann::json;
using namespace StrictJSON;

namespace {

// Seconds from 1970-01-01 to 2001-01-01 (UTC), the epoch of stored dates.
constexpr double referenceDateOffset = 978'307'200.0;

// Negative for times before 2001. For present-day dates a double steps by about a ten-millionth of
// a second, so finer clock ticks do not survive a round trip.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count() - referenceDateOffset;
}

std::chrono::system_clock::time_point timePointFromReferenceSeconds(double seconds, std::string_view key) {
    using Clock = std::chrono::system_clock;
    const double unixSeconds = seconds + referenceDateOffset;
    // Keep well inside the clock's range so the conversion cannot overflow.
    const double limit = std::chrono::duration<double>(Clock::duration::max()).count() / 2;
    // The finite check is needed for NaN, which would pass the comparison because NaN > limit is
    // false.
    if (!std::isfinite(unixSeconds) || std::fabs(unixSeconds) > limit) fail(key, "is out of range");
    // Rounds to the nearest tick, as a plain cast would cut off the fraction and could land one
    // tick low.
    return Clock::time_point(std::chrono::round<Clock::duration>(std::chrono::duration<double>(unixSeconds)));
}

}  // namespace

void to_json(json& j, const FennowDiagnosticEvent& e) {
    j = json::object();
    j["timestamp"] = secondsSinceReferenceDate(e.timestamp);
    j["category"] = std::string(toString(e.category));
    if (e.messageType) j["messageType"] = rawValue(*e.messageType);
    if (e.byteCount) j["byteCount"] = *e.byteCount;
    if (e.latencyMs) j["latencyMs"] = *e.latencyMs;
    if (e.transportMode) j["transportMode"] = std::string(toString(*e.transportMode));
    if (e.statusCode) j["statusCode"] = *e.statusCode;
}

void from_json(const json& j, FennowDiagnosticEvent& e) {
    requireObject(j, "diagnostic event");
    e.timestamp = timePointFromReferenceSeconds(requireDouble(j, "timestamp"), "timestamp");
    e.category = requireEnum<DiagnosticCategory>(j, "category");
    // Cleared first so that an event being reused does not keep its old type when the key is
    // absent.
    e.messageType.reset();
    if (auto code = optionalInteger<std::uint16_t>(j, "messageType")) {
        // Fitting in 16 bits is not enough: the number must also belong to a known message type.
        e.messageType = messageTypeFromRawValue(*code);
        if (!e.messageType) fail("messageType", "is not a known value");
    }
    e.byteCount = optionalInteger<std::int64_t>(j, "byteCount");
    e.latencyMs = optionalInteger<std::int64_t>(j, "latencyMs");
    e.transportMode = optionalEnum<TransportMode>(j, "transportMode");
    e.statusCode = optionalString(j, "statusCode");
}

FennowDiagnosticLog::FennowDiagnosticLog(std::int64_t capacity)
    : capacity_(capacity > static_cast<std::int64_t>(minimumCapacity) ? static_cast<std::size_t>(capacity)
                                                                       : minimumCapacity) {}

void FennowDiagnosticLog::record(DiagnosticCategory category, std::optional<MessageType> messageType,
                                 std::optional<std::int64_t> byteCount, std::optional<std::int64_t> latencyMs,
                                 std::optional<TransportMode> transportMode, std::optional<std::string> statusCode,
                                 std::chrono::system_clock::time_point timestamp) {
    FennowDiagnosticEvent event{timestamp, category, messageType, byteCount, latencyMs, transportMode,
                                std::move(statusCode)};
    // The event is built before locking, so the lock covers only the queue. At capacity 16, the
    // 17th event pushes out the first.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    while (events_.size() > capacity_) events_.pop_front();
}

std::vector<FennowDiagnosticEvent> FennowDiagnosticLog::snapshot() const {
    std::lock_guard lock(mutex_);
    return {events_.begin(), events_.end()};
}

std::size_t FennowDiagnosticLog::count(std::optional<DiagnosticCategory> category) const {
    std::lock_guard lock(mutex_);
    if (!category) return events_.size();
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.category == *category; }));
}

void FennowDiagnosticLog::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace fennow

/*
 * Tests a bounded, thread-shared event log and the JSON form of its events. Events go in through
 * record and come out as snapshots, oldest first; once the log is full, each new event pushes out
 * the oldest. The JSON tests need no log: they convert single events both ways and feed in
 * malformed objects.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "FennowProtocol/FennowDiagnosticLog.h"

using namespace fennow;
using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

Clock::time_point at(std::int64_t unixSeconds) { return Clock::time_point(std::chrono::seconds(unixSeconds)); }

// The loop index is stored as the byte count, which serves as a serial number: a test can tell
// from it which events survived. Timestamps rise by one second per event.
void recordNumbered(FennowDiagnosticLog& log, int n, DiagnosticCategory category = DiagnosticCategory::transport) {
    for (int i = 0; i < n; ++i) {
        log.record(category, std::nullopt, i, std::nullopt, std::nullopt, std::nullopt, at(1'700'000'000 + i));
    }
}

}  // namespace

TEST(FennowDiagnosticLogTest, CapacityHasAFloorOfSixteenAndDropsTheOldest) {
    // Requests of -5 and 0 are raised to 16, the smallest capacity, and 16 itself is kept.
    for (std::int64_t requested : {-5, 0, 16}) {
        FennowDiagnosticLog log(requested);
        EXPECT_EQ(log.capacity(), 16u);
        // Seventeen events into sixteen places drop number 0, leaving 1 at the front and 16 at the
        // back.
        recordNumbered(log, 17);
        const auto events = log.snapshot();
        ASSERT_EQ(events.size(), 16u);
        EXPECT_EQ(events.front().byteCount, 1);  // the second event recorded
        EXPECT_EQ(events.back().byteCount, 16);
    }
    FennowDiagnosticLog big(256);
    recordNumbered(big, 300);
    EXPECT_EQ(big.count(), 256u);
    // 300 events less 256 places means numbers 0 to 43 are gone and 44 is the oldest left.
    EXPECT_EQ(big.snapshot().front().byteCount, 44);
}

TEST(FennowDiagnosticLogTest, CountsByCategoryClearAndSnapshotsAreCopies) {
    FennowDiagnosticLog log(32);
    recordNumbered(log, 3, DiagnosticCategory::ipc);
    recordNumbered(log, 2, DiagnosticCategory::handshake);
    // Taken before the clear so that its size, still 5 at the end, proves that the snapshot does
    // not share the log's storage.
    const auto before = log.snapshot();
    EXPECT_EQ(log.count(DiagnosticCategory::ipc), 3u);
    EXPECT_EQ(log.count(DiagnosticCategory::handshake), 2u);
    EXPECT_EQ(log.count(DiagnosticCategory::security), 0u);
    EXPECT_EQ(log.count(), 5u);
    log.clear();
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(log.count(DiagnosticCategory::ipc), 0u);
    EXPECT_EQ(log.capacity(), 32u);
    EXPECT_EQ(before.size(), 5u);
}

TEST(FennowDiagnosticLogTest, RecordsFromManyThreadsAreAllCounted) {
    // The capacity lies well above the 2000 events recorded, so a shortfall would mean a lost
    // record and not an eviction.
    FennowDiagnosticLog log(10'000);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                log.record(DiagnosticCategory::sync);
                (void)log.count(DiagnosticCategory::sync);
            }
        });
    }
    // Destroying a jthread joins it, so after this line all four threads have finished and the
    // count is final.
    threads.clear();
    EXPECT_EQ(log.count(DiagnosticCategory::sync), 2000u);
}

TEST(FennowDiagnosticEventTest, JSONUsesFieldNamesCodesAndTheReferenceEpoch) {
    // Timestamps are written as seconds counted from Unix second 978307200, so ten seconds later
    // becomes 10.0 and one second earlier, in the sparse event below, becomes -1.0. The message
    // type is written as its number, the other enums as text.
    const FennowDiagnosticEvent full{at(978'307'200 + 10), DiagnosticCategory::handshake, MessageType::authOk,
                                     120,                  35,                          TransportMode::ble,
                                     "auth_ok"};
    const json j = full;
    EXPECT_EQ(j, json::parse(R"({"timestamp":10.0,"category":"handshake","messageType":5,"byteCount":120,
                                 "latencyMs":35,"transportMode":"ble","statusCode":"auth_ok"})"));
    EXPECT_EQ(j.get<FennowDiagnosticEvent>(), full);

    // Absent optional fields are left out of the object rather than written as null, and reading
    // it back yields absent fields again.
    const FennowDiagnosticEvent sparse{at(978'307'200 - 1), DiagnosticCategory::ipc, std::nullopt, std::nullopt,
                                       std::nullopt,         std::nullopt,            std::nullopt};
    const json s = sparse;
    EXPECT_EQ(s, json::parse(R"({"timestamp":-1.0,"category":"ipc"})"));
    EXPECT_EQ(s.get<FennowDiagnosticEvent>(), sparse);

    // Refused in turn: a category in the wrong case, a missing timestamp, an unaccepted message
    // type number, and a time too large for the clock's range. All must surface as the same
    // decoding error.
    for (const char* bad : {R"({"timestamp":1,"category":"IPC"})", R"({"category":"ipc"})",
                            R"({"timestamp":1,"category":"ipc","messageType":7})",
                            R"({"timestamp":1e300,"category":"ipc"})"}) {
        EXPECT_THROW(json::parse(bad).get<FennowDiagnosticEvent>(), JSONDecodingError) << bad;
    }
    // A timestamp written as an integer is accepted just like a fractional one.
    EXPECT_EQ(json::parse(R"({"timestamp":3,"category":"media"})").get<FennowDiagnosticEvent>().timestamp,
              at(978'307'203));
}

#pragma once

// Helpers shared by the local IPC socket tests.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowConcurrency/Task.h"

namespace fennow::testing {

// A private temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/fennow-ipc-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A safety net against hangs, never a measurement: generous on purpose.
inline constexpr auto kHangGuard = std::chrono::seconds(20);

// next() on `stream`, giving up (std::nullopt) after `limit`.
template <typename T>
std::optional<T> nextWithin(const std::shared_ptr<AsyncStream<T>>& stream,
                            std::chrono::steady_clock::duration limit = kHangGuard) {
    std::stop_source giveUp;
    Task timer([&giveUp, limit](std::stop_token stop) {
        if (sleepFor(stop, limit)) giveUp.request_stop();
    });
    auto value = stream->next(giveUp.get_token());
    timer.cancel();
    return value;
}

// Waits until `condition` holds, up to `limit`; returns whether it held.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::steady_clock::duration limit = kHangGuard) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Number of descriptors this process has open.
inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace fennow::testing

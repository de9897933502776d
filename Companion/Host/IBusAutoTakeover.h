#pragma once
// Switches the desktop to our input source when phone text arrives, remembers the user's source, and
// switches back after a quiet period or on a physical key. The delays run on the Qt main loop and are
// dropped with the object.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Companion/HostServices.h"
#include "FennowHost/InputSourceService.h"

namespace fennow {

class IBusAutoTakeover final : public AutoTakeover {
public:
    struct Timing {
        std::chrono::nanoseconds minimumRestoreDelay = std::chrono::seconds(2);
        /// The first retry of a switch that did not happen; each later one waits twice as long, up to
        /// maximumRetryDelay.
        std::chrono::nanoseconds recheckDelay = std::chrono::milliseconds(25);
        std::chrono::nanoseconds maximumRetryDelay = std::chrono::seconds(2);
        /// How long after the last phone text that asked for it a switch is still tried.
        std::chrono::nanoseconds retryFor = std::chrono::seconds(10);
        /// How long the program's stop waits for the user's source to be given back.
        std::chrono::nanoseconds restoreAtStopWait = std::chrono::milliseconds(500);
    };

    explicit IBusAutoTakeover(std::shared_ptr<InputSourceService> inputSources);
    IBusAutoTakeover(std::shared_ptr<InputSourceService> inputSources, Timing timing);
    ~IBusAutoTakeover() override;

    bool isEnabled() const override { return enabled_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    double restoreDelaySeconds() const override { return restoreDelaySeconds_; }
    void setRestoreDelaySeconds(double seconds) override { restoreDelaySeconds_ = seconds; }
    bool restoreOnPhysicalKey() const override { return restoreOnPhysicalKey_; }
    void setRestoreOnPhysicalKey(bool restore) override { restoreOnPhysicalKey_ = restore; }

    void ensureFennowInputSourceActiveIfEnabled() override;
    void scheduleAutoRestore() override;
    void restorePreviousInputSourceIfNeeded() override;
    void cancelPendingRestore() override;
    bool isSwitching() const override;
    bool canBringInputMethod() const override { return attempt_->daemonReachable.load(); }
    bool hasTakenOver() override;
    bool hasGivenBack() const override { return givenBack_; }
    // Gives the source back on the worker and waits for it at most `timing.restoreAtStopWait`: the
    // worker drops what is still queued when the program ends.
    void restoreBeforeStop() override;

    // The user's source to give back is kept in `file` while our source stands in for it (written and
    // removed on the input sources' worker), so a companion that did not stop cleanly gives it back
    // at its next start: this queues that first, then forgets the file.
    void keepSourceToRestoreIn(std::filesystem::path file);

    const std::optional<std::string>& previousInputSourceID() const { return previousInputSourceID_; }
    bool isRestorePending() const { return restoreTimer_.isActive(); }

private:
    // One switch attempt at a time, made on the input sources' worker against the daemon itself (the
    // main loop's picture may be behind it, or empty while the daemon is slow), never waited for here.
    struct Attempt {
        std::atomic<bool> queued{false};
        std::atomic<bool> succeeded{false};
        // Whether the last attempt reached the daemon (none made yet: taken as reached).
        std::atomic<bool> daemonReachable{true};
        // Moved on by a restore: an attempt asked for before it selects nothing (a daemon that answers
        // late would otherwise take ours back after the user's source was given back).
        std::atomic<std::uint64_t> generation{0};
        std::mutex mutex;
        std::optional<std::string> foreignSource;  // the user's source the worker found current
        // The worker switched to ours without learning which source was current (the daemon did not answer
        // in time, or had none): the user's first source is what comes back.
        bool unnamedSource = false;
    };
    void requestAttempt();
    void retryIfStillWanted();
    void stopRetrying();
    void takeVerifiedSource();
    // Ends the pending restore and forgets the remembered source; returns it when there is one to give back
    // (the worker then gives it back unless the daemon has another than ours current).
    std::optional<std::string> takeSourceToGiveBack();
    // Brings the file in line with the remembered source (no file while there is none).
    void persistSourceToRestore();
    std::optional<std::filesystem::path> restoreFile_;
    std::optional<std::string> persisted_;

    std::shared_ptr<InputSourceService> inputSources_;
    Timing timing_;
    bool enabled_ = true;
    double restoreDelaySeconds_ = 8.0;
    bool restoreOnPhysicalKey_ = false;
    bool givenBack_ = false;
    // The user's source to give back; empty when the switch came from a source the daemon did not name
    // (the user's first source is given back then).
    std::optional<std::string> previousInputSourceID_;
    std::shared_ptr<Attempt> attempt_ = std::make_shared<Attempt>();
    std::chrono::steady_clock::time_point lastAttempt_{};
    std::chrono::steady_clock::time_point wantedUntil_{};
    std::chrono::nanoseconds retryDelay_{};
    QObject context_;  // the delayed steps run only while this object lives
    QTimer restoreTimer_;
    QTimer retryTimer_;
};

}  // namespace fennow

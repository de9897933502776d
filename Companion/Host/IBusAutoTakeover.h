#pragma once
// Switches the desktop to our input source when phone text arrives, remembers the user's source, and
// switches back after a quiet period or on a physical key. The delays run on the Qt main loop and are
// dropped with the object.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "Companion/HostServices.h"
#include "FennowHost/InputSourceService.h"

namespace fennow {

class IBusAutoTakeover final : public AutoTakeover {
public:
    struct Timing {
        std::chrono::nanoseconds minimumRestoreDelay = std::chrono::seconds(2);
        std::chrono::nanoseconds recheckDelay = std::chrono::milliseconds(25);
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

    const std::optional<std::string>& previousInputSourceID() const { return previousInputSourceID_; }
    bool isRestorePending() const { return restoreTimer_.isActive(); }

private:
    void selectFennowSource();

    std::shared_ptr<InputSourceService> inputSources_;
    Timing timing_;
    bool enabled_ = true;
    double restoreDelaySeconds_ = 8.0;
    bool restoreOnPhysicalKey_ = false;
    std::optional<std::string> previousInputSourceID_;
    // A check of the current source on the input sources' worker, and the foreign source it found.
    struct Verification {
        std::atomic<bool> queued{false};
        std::mutex mutex;
        std::optional<std::string> foreignSource;
    };
    void takeVerifiedSource();
    std::chrono::steady_clock::time_point lastVerification_{};
    std::shared_ptr<Verification> verification_ = std::make_shared<Verification>();
    QObject context_;  // the delayed steps run only while this object lives
    QTimer restoreTimer_;
};

}  // namespace fennow

/*
 * Builds the Pinyin engine on a background task and posts it to the main loop, which stores it and
 * runs the callbacks that waited for it. Settings change in memory at once, while a serial queue
 * writes them to disk. Engine, waiting list and settings are touched on the loop only, so they
 * need no lock.
 */
#include "SharedIMEEngine.h"

#include <utility>

#include "FennowIME/PinyinLexicon.h"
#include "FennowIME/UserFrequencyStore.h"

namespace fennow {

std::shared_ptr<SharedIMEEngine> SharedIMEEngine::create(MainLoop& loop, std::filesystem::path settingsPath,
                                                         EngineFactory factory) {
    return std::shared_ptr<SharedIMEEngine>(new SharedIMEEngine(loop, std::move(settingsPath), std::move(factory)));
}

SharedIMEEngine::SharedIMEEngine(MainLoop& loop, std::filesystem::path settingsPath, EngineFactory factory)
    : loop_(loop), settingsPath_(std::move(settingsPath)), factory_(std::move(factory)) {
    if (!settingsPath_.empty()) settings_ = InputMethodSettings::load(settingsPath_);
}

SharedIMEEngine::~SharedIMEEngine() = default;

std::shared_ptr<const PinyinEngine> SharedIMEEngine::buildEngine() {
    std::shared_ptr<const PinyinLexicon> lexicon;
    try {
        lexicon = std::make_shared<const PinyinLexicon>(PinyinLexicon::loadBundled());
    } catch (...) {
        lexicon = std::make_shared<const PinyinLexicon>(std::string_view{});
    }
    auto store = std::make_shared<UserFrequencyStore>(UserFrequencyStore::defaultStorageURL(), 5000);
    return std::make_shared<const PinyinEngine>(std::move(lexicon), std::move(store));
}

void SharedIMEEngine::preload() {
    if (preloadStarted_ || cachedEngine_) return;
    preloadStarted_ = true;
    // The task gets copies and a weak pointer, so it neither keeps this object alive nor reads its
    // members from another thread. The loop is a plain pointer and must outlive the task.
    std::weak_ptr<SharedIMEEngine> weak = weak_from_this();
    MainLoop* loop = &loop_;
    EngineFactory factory = factory_;
    preloadTask_ = Task([weak, loop, factory](std::stop_token stop) {
        auto built = factory();
        if (stop.stop_requested()) return;
        loop->post([weak, built = std::move(built)] {
            auto self = weak.lock();
            if (!self || self->cachedEngine_) return;
            self->cachedEngine_ = built;
            // The list is moved out before it runs: a callback may call whenReady again, which now
            // runs at once because the engine is already set.
            auto waiting = std::move(self->waiting_);
            for (auto& fn : waiting) fn();
        });
    });
}

void SharedIMEEngine::whenReady(std::function<void()> fn) {
    if (cachedEngine_) {
        fn();
    } else {
        waiting_.push_back(std::move(fn));
    }
}

void SharedIMEEngine::whenReady(std::function<void()> fn, std::chrono::milliseconds limit) {
    if (cachedEngine_) {
        fn();
        return;
    }
    // Both triggers share one function, and the first empties it. With a limit of 2000 ms and an
    // engine ready after 500, it runs at 500 and the timer finds nothing to call.
    auto once = std::make_shared<std::function<void()>>(std::move(fn));
    auto run = [once] {
        if (auto f = std::exchange(*once, nullptr)) f();
    };
    whenReady(run);
    loop_.postAfter(limit, run);
}

void SharedIMEEngine::setMode(InputMode mode) {
    settings_.mode = mode;
    save();
}

void SharedIMEEngine::setChinesePunctuationEnabled(bool enabled) {
    settings_.chinesePunctuationEnabled = enabled;
    save();
}

void SharedIMEEngine::save() {
    if (settingsPath_.empty()) return;
    // The job carries its own copies, so a later change on the loop cannot alter what is being
    // written.
    writer_.post([settings = settings_, path = settingsPath_] { settings.save(path); });
}

void SharedIMEEngine::waitForPendingSaves() {
    writer_.sync([] {});
}

}  // namespace fennow

#pragma once

// What every input controller shares: the Pinyin engine, built once in the background when the
// program starts, and the two user settings (Chinese/English mode, full-width punctuation).
//
// Main loop only, except the build itself, which runs on a Task and hands the engine back to the
// loop. Until it has arrived, engine() is null and controllers let keys through: the loop never
// waits for the lexicon.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "FennowConcurrency/MainLoop.h"
#include "FennowConcurrency/SerialQueue.h"
#include "FennowConcurrency/Task.h"
#include "FennowIME/PinyinEngine.h"
#include "InputMethodSettings.h"

namespace fennow {

class SharedIMEEngine : public std::enable_shared_from_this<SharedIMEEngine> {
public:
    using EngineFactory = std::function<std::shared_ptr<const PinyinEngine>()>;

    // Reads the settings from `settingsPath` (an empty path keeps them in memory only).
    static std::shared_ptr<SharedIMEEngine> create(MainLoop& loop, std::filesystem::path settingsPath,
                                                   EngineFactory factory = buildEngine);
    SharedIMEEngine(const SharedIMEEngine&) = delete;
    SharedIMEEngine& operator=(const SharedIMEEngine&) = delete;
    ~SharedIMEEngine();

    // The bundled lexicon (an empty one when it cannot be read) and the user's frequency file.
    static std::shared_ptr<const PinyinEngine> buildEngine();

    // Starts the background build; a second call does nothing.
    void preload();
    // The engine once built, else null.
    std::shared_ptr<const PinyinEngine> engine() const { return cachedEngine_; }
    // Runs `fn` on the loop once the engine is there (at once when it already is).
    void whenReady(std::function<void()> fn);
    // Runs `fn` once, on the loop: when the engine is there, or when `limit` has passed, whichever
    // comes first (engine() tells which).
    void whenReady(std::function<void()> fn, std::chrono::milliseconds limit);

    InputMode mode() const { return settings_.mode; }
    bool chinesePunctuationEnabled() const { return settings_.chinesePunctuationEnabled; }
    // Change a setting and write the file in the background.
    void setMode(InputMode mode);
    void setChinesePunctuationEnabled(bool enabled);

    // Blocks until the settings file holds the last change (tests, exit).
    void waitForPendingSaves();

private:
    SharedIMEEngine(MainLoop& loop, std::filesystem::path settingsPath, EngineFactory factory);
    void save();

    MainLoop& loop_;
    const std::filesystem::path settingsPath_;
    const EngineFactory factory_;
    InputMethodSettings settings_;
    std::shared_ptr<const PinyinEngine> cachedEngine_;
    std::vector<std::function<void()>> waiting_;
    bool preloadStarted_ = false;
    Task preloadTask_;
    SerialQueue writer_{"inputmethod.settings"};
};

}  // namespace fennow

#pragma once

#include "FennowIME/StringLookup.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace fennow {

/// How often the user picked each word for each syllable sequence. Counts live in memory
/// under a lock; after every selection the whole map is saved to a JSON file by one
/// background writer that always writes the newest copy (older pending copies are skipped).
class UserFrequencyStore {
public:
    using Counts = StringMap<std::int64_t>;

    /// Name of the frequency file inside the "TalvixFennow" data folder.
    static constexpr std::string_view fileName = "ime_user_freq.json";

    /// Empty counts; with a location, loads the file (a missing or malformed file gives
    /// empty counts).
    UserFrequencyStore(std::optional<std::filesystem::path> storageURL, int maxEntries);

    /// Writes any pending copy before returning.
    ~UserFrequencyStore();

    UserFrequencyStore(const UserFrequencyStore&) = delete;
    UserFrequencyStore& operator=(const UserFrequencyStore&) = delete;

    /// <Application Support>/TalvixFennow/ime_user_freq.json, where Application Support is
    /// $XDG_DATA_HOME when it is absolute, else the password database's home + ".local/share";
    /// none without either.
    static std::optional<std::filesystem::path> defaultStorageURL();

    /// Counts one selection of `word` for `syllables`; nothing when either is empty. Keeps at
    /// most `maxEntries` keys (highest counts; among equal counts the key just selected,
    /// then the others in key order).
    void recordSelection(std::string_view syllables, std::string_view word);

    /// 0 for fewer than one selection, else min(count, 200) x 500,000.
    std::int64_t boost(std::string_view syllables, std::string_view word) const;

    /// True when some word was selected for `syllables` (lets the ranking skip the boost
    /// look-ups of keys the user never picked from).
    bool hasSelections(std::string_view syllables) const;

    /// A copy of the counts (keys are syllables + TAB + word).
    Counts counts() const;

    const std::optional<std::filesystem::path>& storageURL() const { return storageURL_; }
    int maxEntries() const { return maxEntries_; }

    /// Blocks until every scheduled save has been written (or has failed).
    void waitForPendingSaves();

    static constexpr std::int64_t boostPerSelection = 500'000;
    static constexpr std::int64_t maxBoostedSelections = 200;

private:
    // `generation` orders the copies: one older than a copy already handed over is skipped.
    void persistAsync(Counts copy, std::uint64_t generation);
    void writerLoop(std::stop_token stop);
    void rebuildSyllableIndex();

    mutable std::mutex lock_;
    Counts counts_;
    std::uint64_t generation_ = 0;  // counts copies taken for saving
    StringMap<std::int64_t> keysPerSyllables_;  // syllables -> number of keys with them
    std::optional<std::filesystem::path> storageURL_;
    int maxEntries_;

    std::mutex writerMutex_;
    std::condition_variable_any writerWake_;
    std::condition_variable writerIdle_;
    std::optional<Counts> pendingSave_;
    std::uint64_t queuedGeneration_ = 0;  // the newest copy handed to the writer
    bool writing_ = false;
    std::jthread writer_;
};

/// Writes `bytes` to `path` atomically: a 0600 temporary file in the same folder, fsync,
/// rename, fsync of the folder. Returns false on any failure (the temporary file is removed).
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

/// Creates `folder` and any missing parents with mode 0700. Returns false on failure.
bool createPrivateFolders(const std::filesystem::path& folder);

}  // namespace fennow

#pragma once

#include "FennowIME/StringLookup.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "FennowConcurrency/SerialQueue.h"

namespace fennow {

/// How often the user picked each word for each syllable sequence. Counts live in memory
/// under a lock; after every selection the whole map is saved to a JSON file (0600) on the
/// store's own serial queue, which always writes the newest copy (older pending copies are
/// skipped).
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
    void writePendingCopy();
    void rebuildSyllableIndex();

    mutable std::mutex lock_;
    Counts counts_;
    std::uint64_t generation_ = 0;  // counts copies taken for saving
    StringMap<std::int64_t> keysPerSyllables_;  // syllables -> number of keys with them
    std::optional<std::filesystem::path> storageURL_;
    int maxEntries_;

    std::mutex writerMutex_;
    std::optional<Counts> pendingSave_;  // the newest copy not yet written; a write is posted while set
    std::uint64_t queuedGeneration_ = 0;  // the newest copy handed to the writer
    std::unique_ptr<SerialQueue> writer_;  // with a location only; last: its jobs use the members above
};

}  // namespace fennow

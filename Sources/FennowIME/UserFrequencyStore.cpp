/*
 * Counts the user's word choices in memory and saves them in the background. A selection changes
 * the counts under lock_, takes a numbered copy and leaves it in a single pending slot guarded by
 * writerMutex_, from which a job on the serial queue writes it. The two mutexes are not held
 * together, and the file is written outside both, so look-ups do not wait for the disk.
 */
#include "FennowIME/UserFrequencyStore.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "FennowProtocol/FennowConstants.h"
#include "FennowProtocol/LocalFiles.h"

namespace fennow {

namespace {

constexpr char kKeySeparator = '\t';

std::string makeKey(std::string_view syllables, std::string_view word) {
    std::string key;
    key.reserve(syllables.size() + 1 + word.size());
    key.append(syllables);
    key.push_back(kKeySeparator);
    key.append(word);
    return key;
}

// The first TAB ends the syllables, so they must not contain one themselves. A loaded key without
// a TAB counts as syllables as a whole, since substr then runs to the end.
std::string_view syllablesOf(std::string_view key) {
    return key.substr(0, key.find(kKeySeparator));
}

/// A JSON object whose every value is an integer that fits 64 bits; none otherwise.
std::optional<UserFrequencyStore::Counts> decodeCounts(const std::string& bytes) {
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // fails the next check.
    const auto json = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    UserFrequencyStore::Counts counts;
    counts.reserve(json.size());
    for (const auto& [key, value] : json.items()) {
        // Unsigned must be tested first, because is_number_integer is true for unsigned values too
        // and would let one above INT64_MAX be converted. One bad value rejects the entire file.
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(INT64_MAX)) {
                return std::nullopt;
            }
            counts[key] = static_cast<std::int64_t>(v);
        } else if (value.is_number_integer()) {
            counts[key] = value.get<std::int64_t>();
        } else {
            return std::nullopt;
        }
    }
    return counts;
}

}  // namespace

// Without a location writer_ stays null, which the saving methods test. Loaded counts are not cut
// to maxEntries here; that happens at the next selection.
UserFrequencyStore::UserFrequencyStore(std::optional<std::filesystem::path> storageURL, int maxEntries)
    : storageURL_(std::move(storageURL)), maxEntries_(maxEntries) {
    if (!storageURL_) {
        return;
    }
    writer_ = std::make_unique<SerialQueue>(std::string(FennowConstants::vendorPrefix) + ".ime-user-frequency");
    if (auto bytes = LocalFiles::readWholeFile(*storageURL_).data) {
        if (auto decoded = decodeCounts(*bytes)) {
            std::lock_guard guard(lock_);
            counts_ = std::move(*decoded);
            rebuildSyllableIndex();
        }
    }
}

UserFrequencyStore::~UserFrequencyStore() {
    writer_.reset();  // the writer saves the newest pending copy before it ends
}

std::optional<std::filesystem::path> UserFrequencyStore::defaultStorageURL() {
    std::filesystem::path base;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        base = dataHome;
    } else {
        const auto home = LocalFiles::homeFolder();
        if (!home) {
            return std::nullopt;
        }
        base = *home / ".local" / "share";
    }
    return base / "TalvixFennow" / fileName;
}

// The caller must hold lock_.
void UserFrequencyStore::rebuildSyllableIndex() {
    keysPerSyllables_.clear();
    for (const auto& [key, count] : counts_) {
        ++keysPerSyllables_[std::string(syllablesOf(key))];
    }
}

void UserFrequencyStore::recordSelection(std::string_view syllables, std::string_view word) {
    if (syllables.empty() || word.empty()) {
        return;
    }
    Counts copy;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        std::string key = makeKey(syllables, word);
        auto [it, inserted] = counts_.try_emplace(key, 0);
        // A loaded count may already be at the maximum, where another increment would be signed
        // overflow.
        if (it->second < INT64_MAX) {
            ++it->second;
        }
        if (inserted) {
            ++keysPerSyllables_[std::string(syllables)];
        }
        // A negative maximum is raised to 0 before the cast, which would otherwise make it a huge
        // limit.
        const std::size_t limit = static_cast<std::size_t>(std::max(maxEntries_, 0));
        if (counts_.size() > limit) {
            // The views point into the keys of counts_, so the kept entries must be copied out
            // before counts_ is replaced.
            std::vector<std::pair<std::string_view, std::int64_t>> ranked(counts_.begin(), counts_.end());
            // With a limit of 2 and counts A 3, B 1, a newly selected C with 1 beats B in the tie,
            // so A and C stay. Had B 2, C itself would be dropped.
            const auto better = [&key](const auto& a, const auto& b) {
                if (a.second != b.second) {
                    return a.second > b.second;
                }
                const bool aCurrent = a.first == key;
                const bool bCurrent = b.first == key;
                if (aCurrent != bCurrent) {
                    return aCurrent;
                }
                return a.first < b.first;
            };
            // Only the best entries need to come first, in no particular order, so a full sort is
            // not needed.
            std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(limit), ranked.end(), better);
            Counts kept;
            kept.reserve(limit);
            for (std::size_t i = 0; i < limit; ++i) {
                kept.emplace(std::string(ranked[i].first), ranked[i].second);
            }
            counts_ = std::move(kept);
            rebuildSyllableIndex();
        }
        copy = counts_;
        // Numbered under the same lock as the copy, so a higher number means newer contents.
        generation = ++generation_;
    }
    persistAsync(std::move(copy), generation);
}

std::int64_t UserFrequencyStore::boost(std::string_view syllables, std::string_view word) const {
    std::int64_t count = 0;
    {
        const std::string key = makeKey(syllables, word);
        std::lock_guard guard(lock_);
        if (const auto it = counts_.find(key); it != counts_.end()) {
            count = it->second;
        }
    }
    // Also catches negative counts, which a loaded file may contain.
    if (count < 1) {
        return 0;
    }
    // 3 selections give 1,500,000; 250 are capped at 200 and give 100,000,000. Capping before
    // multiplying also rules out overflow.
    return std::min(count, maxBoostedSelections) * boostPerSelection;
}

bool UserFrequencyStore::hasSelections(std::string_view syllables) const {
    std::lock_guard guard(lock_);
    return keysPerSyllables_.find(syllables) != keysPerSyllables_.end();
}

UserFrequencyStore::Counts UserFrequencyStore::counts() const {
    std::lock_guard guard(lock_);
    return counts_;
}

void UserFrequencyStore::persistAsync(Counts copy, std::uint64_t generation) {
    if (!writer_) {
        return;
    }
    {
        std::lock_guard guard(writerMutex_);
        // Two selections on different threads may hand their copies over in the opposite order
        // to the one they were taken in: the older copy must not replace the newer one.
        if (generation <= queuedGeneration_) {
            return;
        }
        queuedGeneration_ = generation;
        // A filled slot means a posted job has not yet taken its copy; it will pick up this newer
        // one, so no second job is needed.
        const bool writeScheduled = pendingSave_.has_value();
        pendingSave_ = std::move(copy);  // an older copy not yet written is superseded
        if (writeScheduled) {
            return;
        }
    }
    writer_->post([this] { writePendingCopy(); });
}

void UserFrequencyStore::writePendingCopy() {
    Counts copy;
    {
        std::lock_guard guard(writerMutex_);
        if (!pendingSave_) {
            return;
        }
        copy = std::move(*pendingSave_);
        // Moving out of the optional leaves it engaged. Without the reset, persistAsync would
        // think a write was still scheduled and post no more jobs.
        pendingSave_.reset();
    }
    nlohmann::json json = nlohmann::json::object();
    for (auto& [key, count] : copy) {
        json[key] = count;
    }
    // The replace handler substitutes invalid UTF-8 in a key; the default one would throw.
    const std::string bytes = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)LocalFiles::makePrivateFolders(storageURL_->parent_path());  // a failure shows in the write below
    (void)LocalFiles::writeFileAtomically(*storageURL_, bytes, 0600);
}

void UserFrequencyStore::waitForPendingSaves() {
    if (writer_) {
        writer_->sync([] {});  // every write posted before has run
    }
}

}  // namespace fennow

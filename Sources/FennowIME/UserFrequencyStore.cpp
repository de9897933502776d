#include "FennowIME/UserFrequencyStore.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string_view syllablesOf(std::string_view key) {
    return key.substr(0, key.find(kKeySeparator));
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[1 << 14];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

/// A JSON object whose every value is an integer that fits 64 bits; none otherwise.
std::optional<UserFrequencyStore::Counts> decodeCounts(const std::string& bytes) {
    const auto json = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    UserFrequencyStore::Counts counts;
    counts.reserve(json.size());
    for (const auto& [key, value] : json.items()) {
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

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool createPrivateFolders(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return false;
    }
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string tempName(".");
    tempName.append(path.filename().string());
    tempName.append(".XXXXXX");
    std::string pattern = (folder / tempName).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) {
        return false;
    }
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(pattern.c_str(), path.c_str()) != 0) {
        ok = false;
    }
    if (!ok) {
        ::unlink(pattern.c_str());
        return false;
    }
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

UserFrequencyStore::UserFrequencyStore(std::optional<std::filesystem::path> storageURL, int maxEntries)
    : storageURL_(std::move(storageURL)), maxEntries_(maxEntries) {
    if (!storageURL_) {
        return;
    }
    if (auto bytes = readWholeFile(*storageURL_)) {
        if (auto decoded = decodeCounts(*bytes)) {
            std::lock_guard guard(lock_);
            counts_ = std::move(*decoded);
            rebuildSyllableIndex();
        }
    }
}

UserFrequencyStore::~UserFrequencyStore() {
    std::jthread writer;
    {
        std::lock_guard guard(writerMutex_);
        writer = std::move(writer_);
    }
    if (writer.joinable()) {
        writer.request_stop();
        writerWake_.notify_all();
        writer.join();  // the writer saves the newest pending copy before it ends
    }
}

std::optional<std::filesystem::path> UserFrequencyStore::defaultStorageURL() {
    std::filesystem::path base;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        base = dataHome;
    } else {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
        struct passwd pw {};
        struct passwd* result = nullptr;
        while (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == ERANGE &&
               buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
        }
        if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/') {
            return std::nullopt;
        }
        base = std::filesystem::path(result->pw_dir) / ".local" / "share";
    }
    return base / "TalvixFennow" / fileName;
}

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
        if (it->second < INT64_MAX) {
            ++it->second;
        }
        if (inserted) {
            ++keysPerSyllables_[std::string(syllables)];
        }
        const std::size_t limit = static_cast<std::size_t>(std::max(maxEntries_, 0));
        if (counts_.size() > limit) {
            std::vector<std::pair<std::string_view, std::int64_t>> ranked(counts_.begin(), counts_.end());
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
    if (count < 1) {
        return 0;
    }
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
    if (!storageURL_) {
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
        pendingSave_ = std::move(copy);  // an older copy not yet written is superseded
        if (!writer_.joinable()) {
            writer_ = std::jthread([this](std::stop_token stop) { writerLoop(stop); });
        }
    }
    writerWake_.notify_one();
}

void UserFrequencyStore::writerLoop(std::stop_token stop) {
    for (;;) {
        Counts copy;
        {
            std::unique_lock lk(writerMutex_);
            writerWake_.wait(lk, stop, [this] { return pendingSave_.has_value(); });
            if (!pendingSave_) {
                return;  // stop requested and nothing left to save
            }
            copy = std::move(*pendingSave_);
            pendingSave_.reset();
            writing_ = true;
        }
        nlohmann::json json = nlohmann::json::object();
        for (auto& [key, count] : copy) {
            json[key] = count;
        }
        const std::string bytes = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        createPrivateFolders(storageURL_->parent_path());  // a failure shows in the write below
        writeFileAtomically(*storageURL_, bytes);
        {
            std::lock_guard lk(writerMutex_);
            writing_ = false;
        }
        writerIdle_.notify_all();
    }
}

void UserFrequencyStore::waitForPendingSaves() {
    std::unique_lock lk(writerMutex_);
    writerIdle_.wait(lk, [this] { return !pendingSave_ && !writing_; });
}

}  // namespace fennow

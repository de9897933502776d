/*
 * Supplies the fixtures the IME tests share: a scratch folder and an environment override that
 * undo themselves at scope exit, and factories that wire a lexicon and a frequency store into an
 * engine. makeEngine parses its lexicon from TSV text, while generatedLexicon reads the built file
 * on first use and then hands out the same object. A test that wants to inspect what was learned
 * passes in its own store and keeps the pointer.
 */
#pragma once

#include "FennowIME/PinyinEngine.h"
#include "FennowIME/PinyinLexicon.h"
#include "FennowIME/UserFrequencyStore.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

namespace fennow::testing {

/// A private temporary folder removed at the end of the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the XXXXXX in place, so the string must be writable and holds the
        // real folder name only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "fennow-ime-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before set() runs, because setenv may invalidate the pointer
        // from getenv. If the variable was unset, old_ stays empty and the destructor unsets it
        // again.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Only the pointer is kept, so the name must outlive this object; string literals and static
    // constants do.
    const char* name_;
    std::optional<std::string> old_;
};

/// The lexicon the build generated, loaded once per test process.
inline std::shared_ptr<const PinyinLexicon> generatedLexicon() {
    static const auto lexicon = std::make_shared<const PinyinLexicon>(PinyinLexicon::loadFile(FENNOW_TEST_LEXICON));
    return lexicon;
}

inline std::shared_ptr<UserFrequencyStore> memoryStore(int maxEntries = 5000) {
    return std::make_shared<UserFrequencyStore>(std::nullopt, maxEntries);
}

// The default store is created anew on each call, so engines made without an explicit store share
// no learned words.
inline std::shared_ptr<const PinyinEngine> makeEngine(std::string_view tsv,
                                                      std::shared_ptr<UserFrequencyStore> store = memoryStore(),
                                                      PinyinEngineOptions options = {}) {
    return std::make_shared<const PinyinEngine>(std::make_shared<const PinyinLexicon>(tsv), std::move(store), options);
}

}  // namespace fennow::testing

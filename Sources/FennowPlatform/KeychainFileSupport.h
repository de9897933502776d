#pragma once
// File helpers of the keychain layer: private folders, whole-file reads and atomic replacement.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fennow::keychain_files {

/// The user's home folder from the password database (not $HOME), or nullopt.
std::optional<std::filesystem::path> passwdHomeFolder();
/// `$<variable>` when it is an absolute path, else the home folder joined with `fallbackRelative`.
std::optional<std::filesystem::path> xdgFolder(const char* variable, const char* fallbackRelative);

/// Creates `folder` and any missing parents with mode 0700 (existing folders are left as they are).
/// Returns 0 or an errno value.
int makePrivateFolders(const std::filesystem::path& folder);

/// Outcome of reading a whole file: data, or the errno of the failure (ENOENT when absent).
struct FileReadOutcome {
    std::optional<std::vector<std::uint8_t>> data;
    int error = 0;
};
FileReadOutcome readWholeFile(const std::filesystem::path& file);

/// Writes `data` to `file` through a temporary file created with mode 0600 in the same folder, then fsyncs it,
/// moves it into place and fsyncs the folder. With `replace` false an existing file is left untouched and
/// EEXIST is returned. Returns 0 or an errno value.
int writeFileAtomically(const std::filesystem::path& file, const std::vector<std::uint8_t>& data, bool replace);

}  // namespace fennow::keychain_files

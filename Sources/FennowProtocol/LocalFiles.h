#pragma once
// The file-system helpers every module that keeps files of its own shares: the home folder, private
// folders and atomic replacement of a file.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fennow::LocalFiles {

/// The user's home folder from the password database, or none when it has no entry with an absolute
/// folder. $HOME is never read: the companion and the input method (started by ibus-daemon with its
/// environment) must find the same folder. The lookup buffer starts at sysconf(_SC_GETPW_R_SIZE_MAX)
/// (16 KiB when unknown) and doubles on ERANGE up to 1 MiB, then the lookup gives up.
std::optional<std::filesystem::path> homeFolder();

/// `$<variable>` when it is an absolute path, else the home folder joined with `fallbackRelative`;
/// none without either.
std::optional<std::filesystem::path> xdgFolder(const char* variable, std::string_view fallbackRelative);

/// Creates `folder` and any missing parents with mode 0700; existing folders are left as they are.
/// Returns 0, or an errno value (ENOTDIR when something else is in the way).
int makePrivateFolders(const std::filesystem::path& folder);

/// A whole file's bytes, or the errno of the failure (ENOENT when absent).
struct FileReadOutcome {
    std::optional<std::string> data;
    int error = 0;
};
/// Reads all of `file`; a symbolic link at `file` is not followed (ELOOP).
FileReadOutcome readWholeFile(const std::filesystem::path& file);

/// What `writeFileAtomically` does with a file already at the target.
enum class ExistingFile { replace, keep };

/// Writes `data` to `file` atomically: a new temporary file in the same folder, created with
/// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and its final `mode`; every byte written; fsync; then
/// rename over `file` (with `keep`: link, so an existing file stays untouched and EEXIST is
/// returned); then fsync of the folder. On a failure before the move the temporary file is removed
/// and `file` is as it was; a failed fsync of the folder is reported with the new file in place.
/// Returns 0 or an errno value.
int writeFileAtomically(const std::filesystem::path& file, std::string_view data, mode_t mode = 0600,
                        ExistingFile existing = ExistingFile::replace);

/// Moves `from` to `to` unless something is at `to` (EEXIST then, both left as they are):
/// renameat2 with RENAME_NOREPLACE, or where the file system refuses that flag (EINVAL from NFS,
/// ecryptfs, 9p; ENOSYS, EOPNOTSUPP) a hard link at `to` and the removal of `from`, which never
/// replaces either. Returns 0 or an errno value; on a failure `from` is still there and `to` is as
/// it was.
int moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace fennow::LocalFiles

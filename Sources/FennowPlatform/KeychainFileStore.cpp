/*
 * Stores each item as one file whose name encodes the key and whose content is the data. Each
 * operation first derives the name, refusing keys that give too long a name, and then does its
 * file work under the mutex. Adding and updating share one write path that differs in whether the
 * file must already exist. System errors become keychain statuses, with a missing file kept apart
 * from other failures.
 */
#include "FennowPlatform/KeychainFileStore.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "FennowProtocol/LocalFiles.h"

namespace fennow {
namespace {

// Escapes bytes as %XX, so "a b/c" becomes "a%20b%2Fc" and a key cannot name another folder. '%'
// and '~' are escaped too, which keeps the encoding reversible and leaves '~' free as the
// separator between key parts.
void appendEncoded(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A dot is escaped only at the very start of the name, so ".x" gives "%2Ex" and no item
        // becomes a hidden file.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || (c == '.' && !out.empty());
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
}

std::int32_t statusForErrno(int error) {
    return error == ENOENT ? KeychainStatus::itemNotFound : KeychainStatus::ioError;
}

void reportFailure(const char* what, int error) {
    std::string message = "file store ";
    message += what;
    message += " failed: ";
    message += std::strerror(error);
    emitKeychainDiagnostic(message);
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::optional<std::filesystem::path> FileKeychain::defaultFolder() {
    auto data = LocalFiles::xdgFolder("XDG_DATA_HOME", ".local/share");
    if (!data) return std::nullopt;
    return *data / "TalvixFennow" / "keychain";
}

// Service "app" and account "user" give "app~user"; access group "g" makes it "app~user~g". An
// empty group adds no part and so shares the file of a key without one. The limit of 242 applies
// after encoding, where an escaped byte takes three characters.
std::optional<std::string> FileKeychain::fileName(const KeychainItemKey& key) {
    std::string name;
    appendEncoded(name, key.service);
    name.push_back('~');
    appendEncoded(name, key.account);
    if (key.hasAccessGroup()) {
        name.push_back('~');
        appendEncoded(name, *key.accessGroup);
    }
    // Leave room for the temporary name (".<name>.tmp-XXXXXX") within NAME_MAX.
    if (name.size() > 255 - 13) return std::nullopt;
    return name;
}

KeychainReadResult FileKeychain::read(const KeychainItemKey& key) {
    auto name = fileName(key);
    if (!name) return KeychainReadResult::makeFailed(KeychainStatus::invalidParameter);
    std::lock_guard lock(mutex_);
    auto outcome = LocalFiles::readWholeFile(folder_ / *name);
    if (outcome.data) return KeychainReadResult::makeFound(std::vector<std::uint8_t>(outcome.data->begin(), outcome.data->end()));
    // Only ENOENT proves absence; other errors must stay failures, or a caller could take an
    // unreadable item for a missing one.
    if (outcome.error == ENOENT) return KeychainReadResult::makeNotFound();
    reportFailure("read", outcome.error);
    return KeychainReadResult::makeFailed(KeychainStatus::ioError);
}

std::int32_t FileKeychain::write(const KeychainItemKey& key, const std::vector<std::uint8_t>& data, bool replace) {
    auto name = fileName(key);
    if (!name) return KeychainStatus::invalidParameter;
    std::lock_guard lock(mutex_);
    const auto file = folder_ / *name;
    if (replace) {
        struct stat st {};
        // An update must not create an item, so existence is checked first. A missing folder also
        // ends as itemNotFound and is not created, unlike when adding.
        if (::lstat(file.c_str(), &st) != 0) {
            if (errno == ENOENT) return KeychainStatus::itemNotFound;
            reportFailure("update", errno);
            return KeychainStatus::ioError;
        }
    } else if (int error = LocalFiles::makePrivateFolders(folder_)) {
        reportFailure("folder creation", error);
        return KeychainStatus::ioError;
    }
    // Mode 0600 limits the file to its owner. With keep, an existing file is reported as EEXIST,
    // which becomes duplicateItem below without a diagnostic.
    const int error = LocalFiles::writeFileAtomically(
        file, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0600,
        replace ? LocalFiles::ExistingFile::replace : LocalFiles::ExistingFile::keep);
    if (error == 0) return KeychainStatus::success;
    if (!replace && error == EEXIST) return KeychainStatus::duplicateItem;
    reportFailure(replace ? "update" : "add", error);
    return KeychainStatus::ioError;
}

std::int32_t FileKeychain::update(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) {
    return write(key, data, true);
}

std::int32_t FileKeychain::add(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) {
    return write(key, data, false);
}

std::int32_t FileKeychain::remove(const KeychainItemKey& key) {
    auto name = fileName(key);
    if (!name) return KeychainStatus::invalidParameter;
    std::lock_guard lock(mutex_);
    // A missing file or folder gives itemNotFound, any other error ioError.
    if (::unlink((folder_ / *name).c_str()) != 0) return statusForErrno(errno);
    return KeychainStatus::success;
}

}  // namespace fennow

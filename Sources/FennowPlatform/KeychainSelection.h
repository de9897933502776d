#pragma once
// Chooses the keychain backend once per user and remembers the choice in a small file
// ($XDG_CONFIG_HOME/TalvixFennow/keychain-backend): the Secret Service when it answered on first use, else the
// file store. A later start never switches silently: an unreachable remembered backend makes reads fail (and
// the stores above treat that as a read failure, not as an empty keychain).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "FennowPlatform/Keychain.h"

namespace fennow {

enum class KeychainBackendKind { secretService, fileStore };

std::string_view keychainBackendKindName(KeychainBackendKind kind);  // "secret-service", "file"
std::optional<KeychainBackendKind> keychainBackendKindFromName(std::string_view name);

struct KeychainSelectionEnvironment {
    /// The file remembering the choice; empty: do not remember.
    std::filesystem::path choiceFile;
    /// Folder of the file store.
    std::filesystem::path fileStoreFolder;
    /// Whether the Secret Service answers now.
    std::function<bool()> secretServiceAnswers;
    /// Makes the Secret Service backend.
    std::function<std::shared_ptr<Keychain>()> makeSecretService;

    /// The real environment: XDG folders (absolute XDG_* variables, else the password database's home) and
    /// libsecret. Nullopt when no home folder is known.
    static std::optional<KeychainSelectionEnvironment> standard();
};

struct KeychainSelection {
    std::shared_ptr<Keychain> keychain;
    /// Nullopt when the remembered choice could not be read (the keychain then fails every call).
    std::optional<KeychainBackendKind> kind;
    /// True when the choice came from the remembered file.
    bool remembered = false;
};

KeychainSelection selectKeychain(const KeychainSelectionEnvironment& environment);

/// `selectKeychain(KeychainSelectionEnvironment::standard())`; without a home folder, the Secret Service when
/// it answers, else a keychain that fails every call.
KeychainSelection selectDefaultKeychain();

}  // namespace fennow

/*
 * Decides which keychain backend a process uses and remembers the decision in a choice file.
 * selectKeychain reads that file first; only when it is absent does it probe the Secret Service,
 * fall back to the file store and write the name down. A choice file that exists but cannot be
 * used leads to UnavailableKeychain, not to a fresh choice, because switching backends would make
 * items in the other one seem lost. selectDefaultKeychain supplies the real environment and covers
 * the case without a home folder.
 */
#include "FennowPlatform/KeychainSelection.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "FennowPlatform/KeychainFileStore.h"
#include "FennowPlatform/KeychainSecretService.h"
#include "FennowProtocol/LocalFiles.h"

namespace fennow {
namespace {

/// Stands in for a backend that cannot be used this run: every call fails, nothing is ever written.
class UnavailableKeychain final : public Keychain {
public:
    // Fails with notAvailable instead of reporting not found, so that callers can tell an unusable
    // backend from an empty one.
    KeychainReadResult read(const KeychainItemKey&) override {
        return KeychainReadResult::makeFailed(KeychainStatus::notAvailable);
    }
    std::int32_t update(const KeychainItemKey&, const std::vector<std::uint8_t>&) override {
        return KeychainStatus::notAvailable;
    }
    std::int32_t add(const KeychainItemKey&, const std::vector<std::uint8_t>&) override {
        return KeychainStatus::notAvailable;
    }
    std::int32_t remove(const KeychainItemKey&) override { return KeychainStatus::notAvailable; }
    std::string_view backendName() const override { return "unavailable"; }
};

// Removes the newline that selectKeychain writes after the name, so "file\n" reads back as "file".
// Leading blanks stay, so " file" is not recognised.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// For the Secret Service kind, environment.makeSecretService must be set, as calling an empty
// std::function throws.
std::shared_ptr<Keychain> makeBackend(const KeychainSelectionEnvironment& environment, KeychainBackendKind kind) {
    if (kind == KeychainBackendKind::secretService) return environment.makeSecretService();
    return std::make_shared<FileKeychain>(environment.fileStoreFolder);
}

void diagnostic(std::string message) { emitKeychainDiagnostic(message); }

}  // namespace

// These names are what the choice file holds, so they must stay the inverse of
// keychainBackendKindFromName. A renamed backend would turn existing choice files into unknown
// ones.
std::string_view keychainBackendKindName(KeychainBackendKind kind) {
    return kind == KeychainBackendKind::secretService ? "secret-service" : "file";
}

std::optional<KeychainBackendKind> keychainBackendKindFromName(std::string_view name) {
    if (name == "secret-service") return KeychainBackendKind::secretService;
    if (name == "file") return KeychainBackendKind::fileStore;
    return std::nullopt;
}

std::optional<KeychainSelectionEnvironment> KeychainSelectionEnvironment::standard() {
    auto config = LocalFiles::xdgFolder("XDG_CONFIG_HOME", ".config");
    auto store = FileKeychain::defaultFolder();
    if (!config || !store) return std::nullopt;
    KeychainSelectionEnvironment environment;
    environment.choiceFile = *config / "TalvixFennow" / "keychain-backend";
    environment.fileStoreFolder = *store;
    // Wrapped in lambdas so that building the environment does not contact the service; with a
    // remembered choice the probe is never run.
    environment.secretServiceAnswers = [] { return SecretServiceKeychain::serviceAnswers(); };
    environment.makeSecretService = [] { return std::make_shared<SecretServiceKeychain>(); };
    return environment;
}

KeychainSelection selectKeychain(const KeychainSelectionEnvironment& environment) {
    if (!environment.choiceFile.empty()) {
        auto outcome = LocalFiles::readWholeFile(environment.choiceFile);
        if (outcome.data) {
            const std::string name = trimmed(*outcome.data);
            if (auto kind = keychainBackendKindFromName(name)) {
                diagnostic("using the remembered backend " + std::string(keychainBackendKindName(*kind)));
                return {makeBackend(environment, *kind), kind, true};
            }
            // An unknown or empty name ends here and the file is left as it is, so later starts
            // fail the same way until its content changes.
            diagnostic("the remembered backend choice is not readable; keychain unavailable this run");
            return {std::make_shared<UnavailableKeychain>(), std::nullopt, true};
        }
        // Only ENOENT counts as a first run. With EACCES, for example, a choice may well exist, so
        // choosing again could pick the other backend.
        if (outcome.error != ENOENT) {
            diagnostic(std::string("reading the remembered backend choice failed: ") + std::strerror(outcome.error) +
                       "; keychain unavailable this run");
            return {std::make_shared<UnavailableKeychain>(), std::nullopt, true};
        }
    }

    // An unset probe function counts as no answer and selects the file store.
    const bool answers = environment.secretServiceAnswers && environment.secretServiceAnswers();
    const auto kind = answers ? KeychainBackendKind::secretService : KeychainBackendKind::fileStore;
    diagnostic(answers ? "the Secret Service answered; using backend secret-service"
                       : "no Secret Service answered; using backend file (" + environment.fileStoreFolder.string() + ")");

    if (!environment.choiceFile.empty()) {
        const std::string name = std::string(keychainBackendKindName(kind)) + "\n";
        int error = LocalFiles::makePrivateFolders(environment.choiceFile.parent_path());
        if (error == 0) {
            // The keep mode makes the first writer win when two processes start together: the
            // later one gets EEXIST and reads the stored name through the recursive call, so both
            // end up with the same backend.
            error = LocalFiles::writeFileAtomically(environment.choiceFile, name, 0600, LocalFiles::ExistingFile::keep);
        }
        if (error == EEXIST) {
            // Another process chose first: follow its choice.
            return selectKeychain(environment);
        }
        // Failing to remember is not fatal: the chosen backend is still returned, and a later
        // start that finds no choice file probes again.
        if (error != 0) diagnostic(std::string("remembering the backend choice failed: ") + std::strerror(error));
    }
    return {makeBackend(environment, kind), kind, false};
}

KeychainSelection selectDefaultKeychain() {
    if (auto environment = KeychainSelectionEnvironment::standard()) return selectKeychain(*environment);
    // Without the environment there is no folder for the file store, so the Secret Service is the
    // only backend left to try.
    if (SecretServiceKeychain::serviceAnswers()) {
        diagnostic("no home folder; using backend secret-service without remembering it");
        return {std::make_shared<SecretServiceKeychain>(), KeychainBackendKind::secretService, false};
    }
    diagnostic("no home folder and no Secret Service; keychain unavailable this run");
    return {std::make_shared<UnavailableKeychain>(), std::nullopt, false};
}

}  // namespace fennow

/*
 * Stores, finds and deletes keychain items through libsecret's blocking calls. Each operation
 * turns the key into an attribute table, passes it with the shared schema to libsecret, and maps a
 * GError to a KeychainStatus through report. The member functions that work on items hold mutex_
 * for the whole call, so calls on one object run one at a time, and a call waiting on an unlock
 * prompt holds up the others. serviceAnswers is static, takes no lock and is meant to be asked
 * before choosing this backend.
 */
#include "FennowPlatform/KeychainSecretService.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "FennowBuildConfig.h"

namespace fennow {
namespace {

// Built once on first use and kept for the life of the process, so the returned pointer stays
// valid. With SECRET_SCHEMA_NONE libsecret matches the schema name as well as the attributes, so
// changing the name or an attribute key makes items stored earlier impossible to find. The entry
// with a null name ends the attribute list.
const SecretSchema* itemSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = FENNOW_VENDOR_PREFIX ".fennow.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[3] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// These deleters let unique_ptr release libsecret and GLib objects on early returns. Each one
// gives back a single reference or allocation and is not called for null.
struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};

/// The attribute table borrows the key's strings: it must not outlive `key`.
std::unique_ptr<GHashTable, HashTableDeleter> attributesFor(const KeychainItemKey& key, const std::string& group) {
    // g_hash_table_new sets no destroy functions, so freeing the table leaves the strings alone.
    // The group string is borrowed as well, so callers keep it in a local declared before the
    // table, which is then destroyed after it.
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(key.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(key.account.c_str()));
    g_hash_table_insert(table, const_cast<char*>("access-group"), const_cast<char*>(group.c_str()));
    return std::unique_ptr<GHashTable, HashTableDeleter>(table);
}

// The error must not be null. Codes are unique only within their domain, so the locked code is
// compared together with SECRET_ERROR. Bus and I/O errors count as the service being out of reach;
// the rest become ioError.
std::int32_t statusFor(const GError* error) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        return KeychainStatus::interactionNotAllowed;
    }
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return KeychainStatus::notAvailable;
    return KeychainStatus::ioError;
}

// Takes ownership of rawError, which must not be null, and frees it on return. Callers' error
// pointers dangle afterwards, so they have to return without using them again.
std::int32_t report(const char* what, GError* rawError) {
    std::unique_ptr<GError, ErrorDeleter> error(rawError);
    std::string message = "secret service ";
    message += what;
    message += " failed: ";
    message += error->message ? error->message : "unknown error";
    emitKeychainDiagnostic(message);
    return statusFor(error.get());
}

// The size is passed explicitly, so data containing zero bytes is stored whole. libsecret copies
// the bytes, and the vector need not outlive the value.
std::unique_ptr<SecretValue, ValueDeleter> valueFor(const std::vector<std::uint8_t>& data) {
    return std::unique_ptr<SecretValue, ValueDeleter>(secret_value_new(
        reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()), "application/octet-stream"));
}

/// Called when a lookup found no secret. A lookup also comes back empty, without an error, when a matching item
/// exists but stays locked (its unlock prompt could not be shown or was dismissed): a search, which lists locked
/// items too and loads no secret, tells that apart from a missing item.
KeychainReadResult absentOrLocked(GHashTable* attributes) {
    GError* error = nullptr;
    std::unique_ptr<void, ObjectDeleter> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) {
        return KeychainReadResult::makeFailed(error ? report("connection", error) : KeychainStatus::notAvailable);
    }
    GList* items = secret_service_search_sync(static_cast<SecretService*>(service.get()), itemSchema(), attributes,
                                              SECRET_SEARCH_NONE, nullptr, &error);
    // A null list stands for both a failed search and no match, so the error has to be checked
    // first.
    if (error) return KeychainReadResult::makeFailed(report("search", error));
    if (items == nullptr) return KeychainReadResult::makeNotFound();
    // Only the existence of a match matters here: the lookup gave no secret for it, so it is taken
    // as locked. Returning not found instead would let a caller treat an existing item as missing.
    g_list_free_full(items, g_object_unref);
    emitKeychainDiagnostic("secret service read failed: the item is locked");
    return KeychainReadResult::makeFailed(KeychainStatus::interactionNotAllowed);
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain() = default;

// Goes from cheap to specific: connect, look up a probe item, then inspect the default collection.
// GLib needs error to be null on entry to each call, which holds because every step that sets it
// returns at once.
bool SecretServiceKeychain::serviceAnswers() {
    GError* error = nullptr;
    std::unique_ptr<void, ObjectDeleter> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) {
        if (error) report("connection", error);
        return false;
    }
    KeychainItemKey probe{FENNOW_VENDOR_PREFIX ".fennow.probe", "probe", std::nullopt};
    const std::string group;
    auto attributes = attributesFor(probe, group);
    // The value found, normally none, is ignored; only whether the lookup raised an error counts.
    std::unique_ptr<SecretValue, ValueDeleter> value(
        secret_password_lookupv_binary_sync(itemSchema(), attributes.get(), nullptr, &error));
    if (error) {
        report("probe", error);
        return false;
    }
    // A service whose default collection is missing or locked cannot store anything without a prompt (a
    // headless session, a keyring never unlocked): it does not count as answering.
    std::unique_ptr<void, ObjectDeleter> collection(secret_collection_for_alias_sync(
        static_cast<SecretService*>(service.get()), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error) {
        report("default collection lookup", error);
        return false;
    }
    // Null without an error means that no collection has the default alias.
    if (!collection) {
        emitKeychainDiagnostic("the Secret Service has no default collection");
        return false;
    }
    if (secret_collection_get_locked(static_cast<SecretCollection*>(collection.get()))) {
        emitKeychainDiagnostic("the Secret Service's default collection is locked");
        return false;
    }
    return true;
}

KeychainReadResult SecretServiceKeychain::read(const KeychainItemKey& key) {
    std::lock_guard lock(mutex_);
    const std::string group(key.accessGroupOrEmpty());
    auto attributes = attributesFor(key, group);
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueDeleter> value(
        secret_password_lookupv_binary_sync(itemSchema(), attributes.get(), nullptr, &error));
    if (error) return KeychainReadResult::makeFailed(report("read", error));
    // mutex_ is still held here, so absentOrLocked must not lock it.
    if (!value) return absentOrLocked(attributes.get());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The bytes belong to value, so they are copied into a vector before it is released. The
    // length comes from libsecret, not from a terminating zero.
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    return KeychainReadResult::makeFound(std::vector<std::uint8_t>(begin, begin + length));
}

std::int32_t SecretServiceKeychain::update(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    std::unique_ptr<void, ObjectDeleter> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) return error ? report("connection", error) : KeychainStatus::notAvailable;
    const std::string group(key.accessGroupOrEmpty());
    auto attributes = attributesFor(key, group);
    // Unlike the search in absentOrLocked, this one asks for matching items to be unlocked, which
    // may show a prompt, because a locked item cannot take a new secret. Without the flag for all
    // matches it yields at most one item, hence the use of the first element.
    GList* items = secret_service_search_sync(static_cast<SecretService*>(service.get()), itemSchema(),
                                              attributes.get(), SECRET_SEARCH_UNLOCK, nullptr, &error);
    if (error) return report("search", error);
    if (items == nullptr) return KeychainStatus::itemNotFound;
    auto value = valueFor(data);
    // The outcome is kept in a variable so that the list and its item references are freed on
    // failure too.
    std::int32_t status = KeychainStatus::success;
    auto* item = static_cast<SecretItem*>(items->data);
    if (!secret_item_set_secret_sync(item, value.get(), nullptr, &error)) {
        status = error ? report("update", error) : KeychainStatus::ioError;
    }
    g_list_free_full(items, g_object_unref);
    return status;
}

std::int32_t SecretServiceKeychain::add(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    const std::string group(key.accessGroupOrEmpty());
    auto attributes = attributesFor(key, group);
    auto value = valueFor(data);
    const std::string label = "TalvixFennow: " + key.service + " (" + key.account + ")";
    GError* error = nullptr;
    // libsecret replaces an item that has the same attributes, so this path does not report
    // duplicateItem. The label is only for display in keyring tools; lookups go by the attributes.
    if (!secret_password_storev_binary_sync(itemSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value.get(), nullptr, &error)) {
        return error ? report("add", error) : KeychainStatus::ioError;
    }
    return KeychainStatus::success;
}

std::int32_t SecretServiceKeychain::remove(const KeychainItemKey& key) {
    std::lock_guard lock(mutex_);
    const std::string group(key.accessGroupOrEmpty());
    auto attributes = attributesFor(key, group);
    GError* error = nullptr;
    // A false result without an error means nothing matched, which is reported as itemNotFound.
    if (!secret_password_clearv_sync(itemSchema(), attributes.get(), nullptr, &error)) {
        return error ? report("remove", error) : KeychainStatus::itemNotFound;
    }
    return KeychainStatus::success;
}

}  // namespace fennow

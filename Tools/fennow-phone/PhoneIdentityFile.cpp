/*
 * Loads and saves the phone's identity as JSON, reporting each failure found here as a PhoneExit
 * with the identityFile code and the file's path. Loading checks the version before any other
 * field, then rebuilds the key pair and, if present, the companion record. Saving writes the same
 * fields back, so a change to the format has to be made in both methods.
 */
#include "PhoneIdentityFile.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/KeychainDeviceIdentityStore.h"
#include "FennowProtocol/LocalFiles.h"
#include "PhoneExitCode.h"

namespace fennow::phone {

namespace {

constexpr int fileVersion = 1;

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& why) {
    throw PhoneExit{PhoneExitCode::identityFile, "identity file " + file.string() + ": " + why};
}

std::string requiredString(const nlohmann::json& object, const char* key, const std::filesystem::path& file) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) fail(file, std::string("\"") + key + "\" missing or not text");
    return it->get<std::string>();
}

}  // namespace

PhoneIdentityFile PhoneIdentityFile::create(std::string deviceName) {
    return PhoneIdentityFile{DeviceIdentity(KeychainDeviceIdentityStore::makeDeviceID()), std::move(deviceName),
                             std::nullopt};
}

std::optional<PhoneIdentityFile> PhoneIdentityFile::load(const std::filesystem::path& file) {
    const auto read = LocalFiles::readWholeFile(file);
    if (!read.data) {
        // Only a file that does not exist means "no identity yet". Other read errors, such as a
        // denied permission, must not look like that, or a caller could replace an existing
        // identity with a new one.
        if (read.error == ENOENT) return std::nullopt;
        fail(file, std::strerror(read.error));
    }
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(read.data->begin(), read.data->end());
    } catch (const nlohmann::json::exception&) {
        fail(file, "not JSON");
    }
    if (!object.is_object()) fail(file, "not a JSON object");
    const auto version = object.find("version");
    if (version == object.end() || !version->is_number_integer() || version->get<int>() != fileVersion) {
        fail(file, "unknown version");
    }
    const auto key = CryptoEncoding::base64Decode(requiredString(object, "private_key_b64", file));
    if (!key) fail(file, "\"private_key_b64\" is not base64");
    std::optional<DeviceIdentity> identity;
    try {
        // PhoneExit does not derive from std::exception, so a missing "device_id" leaves this
        // block with its own message; the handler below sees only what building the identity
        // throws.
        identity.emplace(requiredString(object, "device_id", file), *key);
    } catch (const std::exception&) {
        fail(file, "the private key does not parse");
    }
    PhoneIdentityFile result{*identity, requiredString(object, "device_name", file), std::nullopt};
    // An absent key means not paired. A key that is there but does not decode fails the whole load
    // instead of passing for unpaired.
    if (const auto companion = object.find("companion"); companion != object.end()) {
        try {
            result.companion = PairedDeviceRecord::fromJSON(*companion);
        } catch (const std::exception& error) {
            fail(file, std::string("\"companion\" does not decode: ") + error.what());
        }
    }
    return result;
}

void PhoneIdentityFile::save(const std::filesystem::path& file) const {
    nlohmann::ordered_json object;
    object["version"] = fileVersion;
    object["device_id"] = identity.deviceID();
    object["device_name"] = deviceName;
    object["private_key_b64"] = CryptoEncoding::base64Encode(identity.rawPrivateKeyRepresentation());
    if (companion) object["companion"] = companion->toJSON();
    // With the replace handler, a device name holding invalid UTF-8 is written with replacement
    // characters; the default handler would make dump throw.
    const std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const int error = LocalFiles::writeFileAtomically(file, text, 0600);
    if (error != 0) fail(file, std::string("cannot write: ") + std::strerror(error));
}

}  // namespace fennow::phone

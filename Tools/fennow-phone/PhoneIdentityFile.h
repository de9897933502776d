#pragma once
// What fennow-phone keeps between runs, in the file named by --identity: the phone's own identity
// (device id and P-256 private key), its name, and the record of the companion it paired with
// (device id, public key, pairing secret, last address). The file holds secrets: it is written
// with mode 0600 through a temporary file in the same folder and an atomic rename.
//
// Format (JSON): {"version": 1, "device_id": ..., "device_name": ..., "private_key_b64": ...,
//                 "companion": <paired-device record>}; "companion" is absent before pairing.

#include <filesystem>
#include <optional>
#include <string>

#include "FennowCrypto/DeviceIdentity.h"
#include "FennowCrypto/PairedDeviceRecord.h"

namespace fennow::phone {

struct PhoneIdentityFile {
    DeviceIdentity identity;
    std::string deviceName;
    std::optional<PairedDeviceRecord> companion;

    /// A fresh identity with a random device id and no companion.
    static PhoneIdentityFile create(std::string deviceName);

    /// The file's content; nullopt when there is no file. Throws PhoneExit (identityFile) when it
    /// cannot be read or does not decode.
    static std::optional<PhoneIdentityFile> load(const std::filesystem::path& file);

    /// Replaces the file atomically (mode 0600). Throws PhoneExit (identityFile).
    void save(const std::filesystem::path& file) const;
};

}  // namespace fennow::phone

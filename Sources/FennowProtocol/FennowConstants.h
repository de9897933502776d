#pragma once
// Values both programs and the phone agree on. Every identifier is built from the build
// setting `vendorPrefix` (FENNOW_VENDOR_PREFIX).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FennowBuildConfig.h"

namespace fennow::FennowConstants {

// Frame format.
inline constexpr std::uint16_t frameMagic = 0x515A;  // "QZ"
inline constexpr std::uint8_t protocolVersion = 1;
inline constexpr std::size_t frameHeaderSize = 14;
inline constexpr std::size_t maxPayloadLength = 1'048'576;  // inclusive

// Media.
inline constexpr std::size_t defaultMediaChunkSize = 65'536;
inline constexpr std::size_t bleMediaChunkSize = 16'384;
inline constexpr std::uint64_t largeMediaUpgradeThresholdBytes = 2'097'152;

// Service discovery.
inline constexpr std::string_view bonjourServiceType = "_talvix-fennow._tcp";

// Identifiers.
inline constexpr std::string_view vendorPrefix = FENNOW_VENDOR_PREFIX;
inline constexpr std::string_view appGroupID = "group." FENNOW_VENDOR_PREFIX ".fennow";
inline constexpr std::string_view iosBundleID = FENNOW_VENDOR_PREFIX ".fennow.ios";
inline constexpr std::string_view iosShareBundleID = FENNOW_VENDOR_PREFIX ".fennow.ios.share";
inline constexpr std::string_view macAppBundleID = FENNOW_VENDOR_PREFIX ".fennow.mac";
inline constexpr std::string_view macIMBundleID = FENNOW_VENDOR_PREFIX ".inputmethod.fennow";
inline constexpr std::string_view macIMModeID = FENNOW_VENDOR_PREFIX ".inputmethod.fennow.mode";

// Timing (seconds) and text limits.
inline constexpr double defaultSilenceCommitInterval = 1.2;
inline constexpr double minSilenceCommitInterval = 0.8;
inline constexpr double maxSilenceCommitInterval = 3.0;
inline constexpr std::size_t maxMarkedTextUTF16Length = 500;

// Media cache and pairing defaults.
inline constexpr double defaultCacheTTLSeconds = 604'800;
inline constexpr std::uint64_t defaultCacheMaxBytes = 2'147'483'648ULL;
inline constexpr double defaultPairingTTLSeconds = 120;

// BLE.
inline constexpr std::string_view bleDefaultServiceUUID = "9B7E4F10-4A3B-4C92-9E11-A6E7B2C1D001";
inline constexpr std::string_view blePSMCharacteristicUUID = "9B7E4F10-4A3B-4C92-9E11-A6E7B2C1D002";
inline constexpr std::string_view bleDeviceIDCharacteristicUUID = "9B7E4F10-4A3B-4C92-9E11-A6E7B2C1D003";

/// The current user's "Application Support" folder: $XDG_DATA_HOME when it is an absolute
/// path, otherwise the home folder from the password database followed by ".local/share" ($HOME
/// is never read; without a password-database entry, "/.local/share", where nothing can be made).
/// Both programs resolve it the same way whatever environment they were started with.
std::string applicationSupportDirectory();

/// Pure form of applicationSupportDirectory(): `xdgDataHome` is the value of $XDG_DATA_HOME
/// (absent when unset) and `home` the user's home folder.
std::string applicationSupportDirectory(std::optional<std::string_view> xdgDataHome, std::string_view home);

/// Path of the local IPC socket: <Application Support>/TalvixFennow/ipc.sock, computed on
/// every call. The folder is not created here.
std::string macIPCSocketPath();

/// The socket path under a given Application Support folder.
std::string macIPCSocketPath(std::string_view applicationSupport);

}  // namespace fennow::FennowConstants

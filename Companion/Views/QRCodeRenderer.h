#pragma once
// QR codes for the pairing window: a standard QR code (error correction level M) of a text's UTF-8 bytes as a
// black-on-white bitmap with square modules and the standard four-module quiet zone.

#include <string_view>

#include <QImage>

namespace fennow {

/// Modules of white around the code, on every side.
inline constexpr int qrQuietZoneModules = 4;

/// One pixel per module times `scale`, quiet zone included; a null image when the text cannot be encoded (too
/// long, empty, scale < 1).
QImage renderQRCode(std::string_view text, int scale = 8);

/// The whole number of device pixels per module that makes a code `modulesAcross` modules wide (quiet zone
/// included) at least `minimumSide` points wide at `devicePixelRatio`: every module the same width, no module
/// split between pixels.
int qrModulePixels(int modulesAcross, int minimumSide, qreal devicePixelRatio);

}  // namespace fennow

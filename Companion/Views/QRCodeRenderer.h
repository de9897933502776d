#pragma once
// QR codes for the pairing window: a standard QR code (error correction level M) of a text's UTF-8 bytes as a
// black-on-white bitmap with square modules and a two-module margin (the views draw it on a white card that widens the quiet zone).

#include <string_view>

#include <QImage>

namespace fennow {

/// One pixel per module times `scale`; a null image when the text cannot be encoded (too long, empty, scale < 1).
QImage renderQRCode(std::string_view text, int scale = 8);

}  // namespace fennow

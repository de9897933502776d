/*
 * Encodes text with libqrencode and paints the result into a grayscale bitmap, and separately
 * works out how many device pixels a module needs to reach a wanted size. A null image stands for
 * every failure: bad arguments, a failed encoding or a failed image allocation. The result of
 * qrModulePixels can serve as the scale of renderQRCode as long as it does not exceed 64.
 */
#include "Views/QRCodeRenderer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include <qrencode.h>

namespace fennow {

namespace {
constexpr int quietZoneModules = qrQuietZoneModules;
struct QRcodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
}  // namespace

QImage renderQRCode(std::string_view text, int scale) {
    if (text.empty() || scale < 1 || scale > 64) {
        return {};
    }
    const std::string bytes(text);
    // Eight-bit mode over the exact bytes, smallest version that fits.
    std::unique_ptr<QRcode, QRcodeDeleter> code(QRcode_encodeData(static_cast<int>(bytes.size()),
                                                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                                                  0, QR_ECLEVEL_M));
    if (!code || code->width <= 0) {
        return {};
    }
    const int modules = code->width;
    const int side = (modules + 2 * quietZoneModules) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    if (image.isNull()) {
        return {};
    }
    image.fill(255);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // Only the lowest bit of a libqrencode module byte is its colour, 1 for black; the
            // other bits describe the module's role and must be masked off.
            if ((code->data[y * modules + x] & 1) == 0) {
                continue;
            }
            const int px = (x + quietZoneModules) * scale;
            const int py = (y + quietZoneModules) * scale;
            for (int row = py; row < py + scale; ++row) {
                std::fill_n(image.scanLine(row) + px, scale, uchar{0});
            }
        }
    }
    return image;
}

int qrModulePixels(int modulesAcross, int minimumSide, qreal devicePixelRatio) {
    if (modulesAcross <= 0) {
        return 1;
    }
    const double ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    // The 1e-9 absorbs floating-point excess: 200 * 1.1 comes out just above 220 and would
    // otherwise round up to 221.
    const double devicePixels = std::ceil(minimumSide * ratio - 1e-9);
    return std::max(1, static_cast<int>(std::ceil(devicePixels / modulesAcross - 1e-9)));
}

}  // namespace fennow

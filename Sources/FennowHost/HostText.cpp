#include "FennowHost/HostText.h"

#include <QString>

namespace fennow {

std::string repairedUTF8(std::string_view bytes, std::size_t maxBytes) {
    if (bytes.size() > maxBytes) bytes = bytes.substr(0, maxBytes);
    // QString::fromUtf8 replaces each ill-formed sequence with U+FFFD.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

}  // namespace fennow

#pragma once
// The program's texts: a table from localization key to English text. A key without an entry is shown as it is.
// Formats use "%lld" for one integer argument and "%@" for one text argument.

#include <cstdint>

#include <QString>

namespace fennow {

/// The text of `key` (from this table or the coordinator's), or the key itself when neither has one.
QString localized(const QString& key);
/// The text of `key` with its "%lld" replaced by `value`.
QString localizedFormat(const QString& key, std::int64_t value);
/// The text of `key` with its "%@" replaced by `argument` (inserted as it is, never interpreted).
QString localizedFormat(const QString& key, const QString& argument);

/// The text for a button, tab or check box label: "&" shown as itself, not as a shortcut mark.
QString withoutMnemonics(QString text);

/// A byte count as a file size in decimal units ("532 bytes", "1.2 MB").
QString formatByteCount(std::uint64_t bytes);

}  // namespace fennow

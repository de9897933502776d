#pragma once
// The companion's user settings: one JSON file ("preferences.json" under $XDG_CONFIG_HOME/TalvixFennow/,
// keys "tx.mac.*"), read once at construction and written back atomically (mode 0600) after every
// change. Each setting is a Q_PROPERTY whose change signal carries the new value.
//
// Loading clamps what it reads (a hand-edited or damaged file must not make the program misbehave):
// the restore delay to 2...30 s, the cache size to 0.25...10 GB, the cache age to 1...3650 days, a
// value that is not a finite number or has the wrong type to its default. A file that cannot be read
// or parsed, is not a JSON object, or holds one of our keys with a value of the wrong type (null
// included) is unreadable: it is left alone while loading, said so on standard error, and before the
// first write it is kept aside as "preferences.json.unreadable" (".unreadable.1", ".2", ... when that
// name is taken); when it cannot be kept aside nothing is written. Setters store what they are given.
//
// Main thread only; signals are emitted synchronously after the value is stored.

#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

namespace fennow {

class MacPreferences : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool autoTakeoverEnabled READ autoTakeoverEnabled WRITE setAutoTakeoverEnabled NOTIFY
                   autoTakeoverEnabledChanged)
    Q_PROPERTY(double autoRestoreDelaySeconds READ autoRestoreDelaySeconds WRITE setAutoRestoreDelaySeconds NOTIFY
                   autoRestoreDelaySecondsChanged)
    Q_PROPERTY(bool restoreInputSourceOnPhysicalKey READ restoreInputSourceOnPhysicalKey WRITE
                   setRestoreInputSourceOnPhysicalKey NOTIFY restoreInputSourceOnPhysicalKeyChanged)
    Q_PROPERTY(bool restoreClipboardAfterPaste READ restoreClipboardAfterPaste WRITE setRestoreClipboardAfterPaste
                   NOTIFY restoreClipboardAfterPasteChanged)
    Q_PROPERTY(qint64 cacheMaxDays READ cacheMaxDays WRITE setCacheMaxDays NOTIFY cacheMaxDaysChanged)
    Q_PROPERTY(double cacheMaxGB READ cacheMaxGB WRITE setCacheMaxGB NOTIFY cacheMaxGBChanged)
    Q_PROPERTY(QString customTerminalBundleIDsRaw READ customTerminalBundleIDsRaw WRITE setCustomTerminalBundleIDsRaw
                   NOTIFY customTerminalBundleIDsRawChanged)

public:
    // Keys in the file.
    static constexpr const char* autoTakeoverEnabledKey = "tx.mac.autoTakeoverEnabled";
    static constexpr const char* autoRestoreDelaySecondsKey = "tx.mac.autoRestoreDelaySeconds";
    static constexpr const char* restoreInputSourceOnPhysicalKeyKey = "tx.mac.restoreInputSourceOnPhysicalKey";
    static constexpr const char* restoreClipboardAfterPasteKey = "tx.mac.restoreClipboardAfterPaste";
    static constexpr const char* cacheMaxDaysKey = "tx.mac.cacheMaxDays";
    static constexpr const char* cacheMaxGBKey = "tx.mac.cacheMaxGB";
    static constexpr const char* customTerminalBundleIDsRawKey = "tx.mac.customTerminalBundleIDsRaw";

    // Defaults and the bounds applied when loading.
    static constexpr bool defaultAutoTakeoverEnabled = true;
    static constexpr double defaultAutoRestoreDelaySeconds = 8.0;
    static constexpr double minAutoRestoreDelaySeconds = 2.0;
    static constexpr double maxAutoRestoreDelaySeconds = 30.0;
    static constexpr bool defaultRestoreInputSourceOnPhysicalKey = false;
    static constexpr bool defaultRestoreClipboardAfterPaste = false;
    static constexpr std::int64_t defaultCacheMaxDays = 7;
    static constexpr std::int64_t minCacheMaxDays = 1;
    static constexpr std::int64_t maxCacheMaxDays = 3650;
    static constexpr double defaultCacheMaxGB = 2.0;
    static constexpr double minCacheMaxGB = 0.25;
    static constexpr double maxCacheMaxGB = 10.0;

    /// Loads `file` (nothing is created until a setting changes).
    explicit MacPreferences(std::filesystem::path file, QObject* parent = nullptr);
    /// Loads standardFile().
    explicit MacPreferences(QObject* parent = nullptr);
    ~MacPreferences() override;

    /// <config>/TalvixFennow/preferences.json, where <config> is $XDG_CONFIG_HOME when it is absolute,
    /// else the home folder from the password database followed by ".config".
    static std::filesystem::path standardFile();
    /// The same for a given $XDG_CONFIG_HOME (absent when unset) and home folder.
    static std::filesystem::path standardFile(std::optional<std::string> xdgConfigHome, const std::string& home);

    const std::filesystem::path& file() const noexcept { return file_; }

    bool autoTakeoverEnabled() const { return autoTakeoverEnabled_; }
    double autoRestoreDelaySeconds() const { return autoRestoreDelaySeconds_; }
    bool restoreInputSourceOnPhysicalKey() const { return restoreInputSourceOnPhysicalKey_; }
    bool restoreClipboardAfterPaste() const { return restoreClipboardAfterPaste_; }
    qint64 cacheMaxDays() const { return cacheMaxDays_; }
    double cacheMaxGB() const { return cacheMaxGB_; }
    QString customTerminalBundleIDsRaw() const { return customTerminalBundleIDsRaw_; }

    void setAutoTakeoverEnabled(bool value);
    void setAutoRestoreDelaySeconds(double value);
    void setRestoreInputSourceOnPhysicalKey(bool value);
    void setRestoreClipboardAfterPaste(bool value);
    void setCacheMaxDays(qint64 value);
    void setCacheMaxGB(double value);
    void setCustomTerminalBundleIDsRaw(const QString& value);

    /// The custom terminal list: the raw text split at commas, line feeds and spaces, each piece
    /// trimmed of white space, empty pieces dropped. No case folding.
    std::unordered_set<std::string> customTerminalBundleIDs() const;
    static std::unordered_set<std::string> splitTerminalList(const std::string& raw);

    /// The cache limits as the sweep uses them: days × 86,400 s, and GB × 2^30 bytes saturated to
    /// the unsigned 64-bit range (a value that is not a number gives the default).
    double cacheTTLSeconds() const;
    std::uint64_t cacheMaxBytes() const;
    static std::uint64_t bytesFromGB(double gigabytes);

    /// False when the last write failed (the value stays set in memory).
    bool lastWriteSucceeded() const noexcept { return lastWriteSucceeded_; }
    /// The file could not be read as it was found, and has not been kept aside yet.
    bool fileIsUnreadable() const noexcept { return unreadable_; }
    /// The file found at start could not be read (defaults stand in for what it did not give), for as long as
    /// the program runs; empty when it was read.
    const std::string& unreadableFileFound() const noexcept { return unreadableFileFound_; }
    /// Where that file was kept aside; empty until the first write moved it.
    const std::string& unreadableFileKeptAs() const noexcept { return unreadableFileKeptAs_; }

signals:
    void autoTakeoverEnabledChanged(bool value);
    void autoRestoreDelaySecondsChanged(double value);
    void restoreInputSourceOnPhysicalKeyChanged(bool value);
    void restoreClipboardAfterPasteChanged(bool value);
    void cacheMaxDaysChanged(qint64 value);
    void cacheMaxGBChanged(double value);
    void customTerminalBundleIDsRawChanged(const QString& value);
    /// The unreadable file was kept aside (unreadableFileKeptAs()).
    void unreadableFileKeptAside();

private:
    void load();
    void save();
    void markUnreadable(const std::string& reason);
    bool keepUnreadableFileAside();
    /// Keeps `value`, writes the file and tells the listeners through `changed`.
    template <class T, class Signal>
    void store(T& field, const T& value, Signal changed);

    std::filesystem::path file_;
    bool autoTakeoverEnabled_ = defaultAutoTakeoverEnabled;
    double autoRestoreDelaySeconds_ = defaultAutoRestoreDelaySeconds;
    bool restoreInputSourceOnPhysicalKey_ = defaultRestoreInputSourceOnPhysicalKey;
    bool restoreClipboardAfterPaste_ = defaultRestoreClipboardAfterPaste;
    qint64 cacheMaxDays_ = defaultCacheMaxDays;
    double cacheMaxGB_ = defaultCacheMaxGB;
    QString customTerminalBundleIDsRaw_;
    bool lastWriteSucceeded_ = true;
    bool unreadable_ = false;
    std::string unreadableFileFound_;
    std::string unreadableFileKeptAs_;
};

}  // namespace fennow

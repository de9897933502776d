/*
 * Turns keys into display text and fills in their arguments. A lookup tries the table here first
 * and falls back to the coordinator's localizedText(), so an entry here hides one with the same
 * key there. The two format functions build on that lookup: the integer one first checks a small
 * table of singular forms, the text one inserts its argument at a single mark. Escaping for widget
 * labels and byte counts are separate helpers that use neither table.
 */
#include "Views/FennowStrings.h"

#include "Companion/Localization.h"

#include <algorithm>
#include <limits>

#include <QHash>
#include <QLocale>

namespace fennow {

namespace {

// Built on first use and then shared by reference for the rest of the run. A key can itself be a
// format, as "%lld s" is, so its text is found like that of a named key. The marks in a text must
// match the function it is passed to: one with both "%lld" and "%@", such as
// confirm.clear_unpinned_fmt, is only half filled by a single localizedFormat() call.
const QHash<QString, QString>& englishTexts() {
    static const QHash<QString, QString> table{
        {"Talvix Fennow", "Talvix Fennow"},
        // Popover
        {"menubar.status_waiting", "Waiting for your phone"},
        {"menubar.paired_count", "%lld paired devices"},
        {"menubar.setup_incomplete_hint", "Setup is incomplete: open the setup wizard"},
        {"menubar.secure_input_active", "Secure Input is on: typing from the phone is paused"},
        {"menubar.auto_takeover", "Switch input source automatically"},
        {"menubar.auto_takeover_desc", "Selects the Talvix Fennow input method while you dictate"},
        {"menubar.show_qr", "Pair Phone"},
        {"menubar.setup_wizard", "Setup"},
        {"menubar.recent_transfers", "Recent transfers"},
        {"menubar.clear_unpinned", "Clear unpinned"},
        {"menubar.no_recent_transfers", "Nothing received yet"},
        {"menubar.preferences", "Preferences…"},
        {"menubar.quit", "Quit"},
        {"menubar.copy_path", "Copy the file's path"},
        {"menubar.path_copied", "Path copied"},
        {"menubar.reveal", "Show in the file manager"},
        {"menubar.window_hint",
         "Closing this window leaves Talvix Fennow running for your phone. To open it again, start TalvixFennow "
         "again."},
        {"%lld ms", "%lld ms"},
        // Pairing window
        {"pairing.title", "Pair your phone"},
        {"pairing.subtitle", "Scan this code with the Talvix Fennow app on your phone."},
        {"pairing.preparing", "Preparing…"},
        {"pairing.expired_title", "Pairing code expired"},
        {"pairing.expired_desc", "Make a new code to pair a phone."},
        {"pairing.backup_pin", "Or enter this PIN on your phone"},
        {"pairing.lan_warning_fmt", "Local network unavailable: %@"},
        {"pairing.expires_in", "Expires in %lld s"},
        {"pairing.regenerate", "New Code"},
        {"pairing.paired_title", "Phone paired"},
        {"pairing.paired_fmt", "%@ is paired and connected."},
        {"banner.reveal_unavailable", "No file manager could show the file, and its folder could not be opened:"},
        // Onboarding
        {"onboarding.header", "Set up Talvix Fennow"},
        {"onboarding.subtitle", "Three steps and your phone types on this computer."},
        {"onboarding.step1_title", "Install the input method"},
        {"onboarding.step1_detail",
         "The Talvix Fennow input method shows your dictation where you type. Install it and enable it as an input "
         "source."},
        {"onboarding.step2_title", "Allow keyboard events"},
        {"onboarding.step2_detail",
         "Talvix Fennow posts keys such as Return and paste shortcuts on your phone's behalf."},
        {"onboarding.step3_title", "Pair your phone"},
        {"onboarding.step3_detail", "Open the pairing window from the tray and scan the code."},
        {"onboarding.steps_done_fmt", "%lld of 3 done"},
        {"onboarding.install_im", "Install"},
        {"onboarding.enable_im", "Enable"},
        {"onboarding.open_keyboard_settings", "Input Method Settings"},
        {"onboarding.grant_accessibility", "Check Again"},
        {"onboarding.open_privacy", "Privacy Settings"},
        {"onboarding.keyboard_settings_missing",
         "The input method settings need the program ibus-setup, from the package ibus."},
        {"onboarding.refresh", "Refresh"},
        {"onboarding.checked_at_fmt", "Checked again at %@"},
        // Preferences
        {"prefs.tab.general", "General"},
        {"prefs.tab.terminals_cache", "Terminals & Cache"},
        {"prefs.tab.devices", "Devices"},
        {"prefs.auto_takeover", "Switch input source automatically"},
        {"prefs.auto_restore_delay", "Switch back after"},
        {"%lld s", "%lld s"},
        {"prefs.restore_on_physical_key", "Switch back when I type on the keyboard"},
        {"prefs.restore_on_physical_key_note",
         "A key pressed on this computer's keyboard restores your previous input source at once."},
        {"prefs.restore_clipboard", "Restore the clipboard after pasting"},
        {"prefs.restore_clipboard_note", "Puts back what the clipboard held before a file or text was pasted."},
        {"prefs.about_legal", "About"},
        {"prefs.website", "Website"},
        {"prefs.privacy_policy", "Privacy"},
        {"prefs.terms_of_use", "Terms"},
        {"prefs.support", "Support"},
        {"prefs.custom_terminals", "Extra terminal applications"},
        {"prefs.custom_terminals_placeholder", "org.gnome.Terminal, kitty"},
        {"prefs.custom_terminals_help",
         "Desktop-file ids (the .desktop file's name without .desktop) or window classes (the second name that "
         "xprop WM_CLASS prints for the window), separated by commas."},
        {"prefs.cache_policy", "Received files"},
        {"prefs.cache_days_fmt", "Keep for %lld days"},
        {"prefs.cache_max_gb", "Maximum size"},
        {"prefs.forget_device", "Forget"},
        {"prefs.no_paired_devices", "No paired devices"},
        {"prefs.settings_unreadable_fmt",
         "Your settings could not be read from %@, so the defaults are in use. That file stays as it is until you "
         "change a setting; it is then kept beside it, its name ending in .unreadable."},
        {"prefs.settings_kept_aside_fmt",
         "Your settings could not be read, so they were reset to the defaults. The old file is kept as %@."},
        // Questions before what cannot be taken back
        {"confirm.clear_unpinned_title", "Delete received files?"},
        {"confirm.clear_unpinned_fmt",
         "%lld received files that are not pinned (%@) will be deleted from this computer. Pinned files stay."},
        {"confirm.clear_unpinned_accept", "Delete"},
        {"confirm.forget_title", "Forget this phone?"},
        {"confirm.forget_fmt", "“%@” will be forgotten: it has to be paired again before it can connect."},
    };
    return table;
}

/// English has two plural forms: one, and every other count. Keys listed here pick the singular text for 1.
const QHash<QString, QString>& englishSingulars() {
    // A key listed here needs its plural in englishTexts() as well, because counts other than 1
    // are looked up there. The singular keeps its "%lld", which is filled in the same way
    // afterwards.
    static const QHash<QString, QString> table{
        {"menubar.paired_count", "%lld paired device"},
        {"prefs.cache_days_fmt", "Keep for %lld day"},
        {"confirm.clear_unpinned_fmt",
         "%lld received file that is not pinned (%@) will be deleted from this computer. Pinned files stay."},
    };
    return table;
}

}  // namespace

// The UTF-8 bytes passed to localizedText() belong to a temporary that lasts only until the return
// expression is finished.
QString localized(const QString& key) {
    const auto& table = englishTexts();
    const auto found = table.constFind(key);
    // The coordinator's own texts (banners, window titles) live in its table.
    return found == table.constEnd() ? localizedText(key.toUtf8().constData()) : *found;
}

QString localizedFormat(const QString& key, std::int64_t value) {
    const auto& singulars = englishSingulars();
    const auto singular = singulars.constFind(key);
    // The singular is taken only when the value is exactly 1 and the key is listed. For
    // menubar.paired_count, 1 gives "1 paired device", while 0 gives "0 paired devices". A key
    // without a singular keeps its ordinary text, so "%lld s" with 1 becomes "1 s".
    QString text = value == 1 && singular != singulars.constEnd() ? *singular : localized(key);
    // Every "%lld" in the text gets the same number, written in plain digits without group
    // separators: 3650 stays "3650". A "%@" is left untouched.
    text.replace(QStringLiteral("%lld"), QString::number(static_cast<qlonglong>(value)));
    return text;
}

QString localizedFormat(const QString& key, const QString& argument) {
    const QString text = localized(key);
    // One pass, so an argument that itself holds "%@" stays as it is.
    const qsizetype at = text.indexOf(QStringLiteral("%@"));
    // A text without the mark is returned unchanged, and the argument is dropped.
    if (at < 0) {
        return text;
    }
    // Only the first mark is filled; the 2 is the length of "%@". With "%@ is paired and
    // connected." the mark is at 0, so the result is the argument followed by everything from
    // index 2 on.
    return text.left(at) + argument + text.mid(at + 2);
}

// Qt widgets read a single "&" in a label as the shortcut mark and a double one as the character
// itself, so "Terminals & Cache" becomes "Terminals && Cache". Apply it once, after any argument
// has been inserted: a second pass would double the signs again, and an argument added later would
// keep its own "&" as a mark.
QString withoutMnemonics(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

QString formatByteCount(std::uint64_t bytes) {
    // formattedDataSize() takes a signed 64-bit count. Larger values are held at its maximum, 2^63
    // - 1, because the cast would otherwise turn them negative.
    const auto clamped = static_cast<qint64>(std::min<std::uint64_t>(bytes, std::numeric_limits<qint64>::max()));
    // One decimal, in powers of 1000, with the decimal sign of the system locale even though the
    // texts are English. The cache limit in MacPreferences counts in powers of 1024, so its 2 GB,
    // which is 2,147,483,648 bytes, would read as 2.1 GB here.
    return QLocale::system().formattedDataSize(clamped, 1, QLocale::DataSizeSIFormat);
}

}  // namespace fennow

#pragma once
// IBus finds an input method through its component description (an XML file naming the engine and
// the program to start) in one of its component folders: $IBUS_COMPONENT_PATH, or
// /usr/share/ibus/component. Installing means putting our description there (repairing a stale or
// damaged copy); the daemon reads new descriptions when it starts next. The daemon is never
// restarted from here.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fennow {

class IBusComponentInstaller {
public:
    struct Outcome {
        enum class Kind { installed, alreadyInstalled, descriptionMissing, failed };
        Kind kind = Kind::failed;
        std::filesystem::path path;    // where the description is now
        std::string errorDescription;  // for failed
    };

    /// `shippedDescription`: the description that comes with the program (its file name is kept).
    explicit IBusComponentInstaller(std::filesystem::path shippedDescription);

    /// IBus's component folders, in its order.
    static std::vector<std::filesystem::path> componentFolders();
    /// The program a description starts (its <exec>, first word); none when there is no <exec>.
    static std::optional<std::filesystem::path> executableOf(const std::string& description);

    /// Where an intact copy of our description is installed (the same bytes as the shipped one, its
    /// program present and executable).
    std::optional<std::filesystem::path> installedDescription() const;
    /// Writes the shipped description (atomically) into the first writable component folder, folders the
    /// user added to IBUS_COMPONENT_PATH before the system one; an intact copy is left as it is.
    Outcome install() const;

    const std::filesystem::path& shippedDescription() const { return shipped_; }

private:
    std::filesystem::path shipped_;
};

}  // namespace fennow

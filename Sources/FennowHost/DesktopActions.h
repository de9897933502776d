#pragma once
// Handing things to the desktop: showing a file in the file manager and starting a program. A file
// the phone supplied is never opened, only shown; programs start from an argument vector, never
// through a shell.

#include <string>
#include <vector>

namespace fennow {

class DesktopActions {
public:
    virtual ~DesktopActions() = default;
    /// Shows the file selected in the file manager (org.freedesktop.FileManager1.ShowItems).
    /// False when no file manager answered.
    virtual bool revealInFileManager(const std::string& path) = 0;
    /// Starts `program` with `arguments`, detached. False when it could not be started.
    virtual bool launch(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

class FreedesktopDesktopActions final : public DesktopActions {
public:
    bool revealInFileManager(const std::string& path) override;
    bool launch(const std::string& program, const std::vector<std::string>& arguments) override;
};

}  // namespace fennow

#pragma once
// fennow-phone as a child process: stdin and stdout on pipes, stderr passed through to the test's
// own stderr (so ctest shows the tool's diagnostics), a guard on every wait.

#include <string>
#include <vector>

#include "ChildProcess.h"

namespace fennow::phone::testing {

class PhoneProcess : public fennow::testing::ChildProcess {
public:
    explicit PhoneProcess(const std::vector<std::string>& arguments)
        : ChildProcess(withProgram(arguments), Options{.stderrToStdout = false, .stopSignal = SIGKILL}) {}

    void writeInput(const std::string& text) { write(text); }

private:
    static std::vector<std::string> withProgram(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{FENNOW_PHONE_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }
};

}  // namespace fennow::phone::testing

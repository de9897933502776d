#pragma once
// fennow-phone as a child process: stdin and stdout on pipes, stderr passed through to the test's
// own stderr (so ctest shows the tool's diagnostics), a guard on every wait.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fennow::phone::testing {

inline constexpr std::chrono::seconds kProcessGuard{30};

class PhoneProcess {
public:
    explicit PhoneProcess(const std::vector<std::string>& arguments) {
        ::signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv{FENNOW_PHONE_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << FENNOW_PHONE_PATH;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~PhoneProcess() {
        closeInput();
        if (pid_ > 0 && !exitCode_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (stdout_ >= 0) ::close(stdout_);
    }

    PhoneProcess(const PhoneProcess&) = delete;
    PhoneProcess& operator=(const PhoneProcess&) = delete;

    void writeInput(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    /// Reads stdout until `predicate(output)` holds, stdout ends or the guard passes.
    template <typename Predicate>
    const std::string& readUntil(Predicate predicate) {
        const auto deadline = std::chrono::steady_clock::now() + kProcessGuard;
        while (!predicate(output_) && stdout_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return output_;
    }

    /// Waits for the exit (reading stdout meanwhile); the exit code, 128 + signal when killed,
    /// -1 when the guard passed (the child is then killed).
    int wait() {
        if (exitCode_) return *exitCode_;
        if (pid_ <= 0) return -1;
        const auto deadline = std::chrono::steady_clock::now() + kProcessGuard;
        int status = 0;
        while (true) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (done < 0 && errno != EINTR) return -1;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "fennow-phone did not end in time";
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                exitCode_ = -1;
                return -1;
            }
            drainOutput();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        readUntil([](const std::string&) { return false; });  // the rest, up to the end of stdout
        return *exitCode_;
    }

    const std::string& output() const { return output_; }

private:
    void drainOutput() {
        pollfd p{stdout_, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            if (n <= 0) return;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
    std::optional<int> exitCode_;
};

}  // namespace fennow::phone::testing

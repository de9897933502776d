#pragma once
// A program run by a test as a child process: its stdin and stdout on pipes (stderr too, or passed
// through to the test's own stderr so ctest shows it), a guard on every wait, and the child stopped
// when the object goes.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fennow::testing {

class ChildProcess {
public:
    struct Options {
        bool stderrToStdout = true;         // else the test's own stderr
        int stopSignal = SIGTERM;           // sent by the destructor to a child still running
        std::chrono::seconds guard{30};     // bound on each read and wait
    };

    /// `argv[0]` is looked up in PATH.
    explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
    ChildProcess(const std::vector<std::string>& argv, Options options) : options_(options) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that already exited must not end the test program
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
        if (options_.stderrToStdout) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (argv.empty() || posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << (argv.empty() ? std::string("(nothing)") : argv[0]);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~ChildProcess() {
        closeInput();
        if (pid_ > 0 && !exitCode_) {
            ::kill(pid_, options_.stopSignal);
            wait();
        }
        if (stdout_ >= 0) ::close(stdout_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }

    template <typename ByteRange>
    void write(const ByteRange& bytes) {
        const auto* data = reinterpret_cast<const char*>(bytes.data());
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(stdin_, data + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    /// Reads output until `predicate(output)` holds, the output ends or the guard passes.
    template <typename Predicate>
    const std::string& readUntil(Predicate predicate) {
        const auto deadline = std::chrono::steady_clock::now() + options_.guard;
        while (!predicate(output_) && stdout_ >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

    /// The output up to its end (or the guard).
    const std::string& readAll() {
        return readUntil([](const std::string&) { return false; });
    }

    /// Waits for the exit (reading the output meanwhile); the exit code, 128 + signal when killed,
    /// -1 when the guard passed (the child is then killed).
    int wait() {
        if (exitCode_) return *exitCode_;
        if (pid_ <= 0) return -1;
        const auto deadline = std::chrono::steady_clock::now() + options_.guard;
        int status = 0;
        while (true) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (done < 0 && errno != EINTR) return -1;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "a child process did not end in time";
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                exitCode_ = -1;
                return -1;
            }
            drainOutput();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        readAll();  // the rest, up to the end of the output
        return *exitCode_;
    }

    const std::string& output() const { return output_; }

private:
    void drainOutput() {
        pollfd p{stdout_, POLLIN, 0};
        while (stdout_ >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            if (n <= 0) return;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    Options options_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
    std::optional<int> exitCode_;
};

}  // namespace fennow::testing

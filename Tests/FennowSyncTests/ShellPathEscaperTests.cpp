/*
 * Checks ShellPathEscaper in two ways: fixed tables pin the safe byte set, the quoted forms and
 * the paths refused for a terminal, and a property test lets real shells judge the result. For the
 * property test, randomHostileString builds inputs, escape() turns each into one word of a printf
 * command, and runShell executes that command and returns what the shell printed. The output must
 * equal the input byte for byte. A marker file shared by the generated payloads and the final
 * check shows whether a command hidden in an input ran.
 */
#include "FennowSync/ShellPathEscaper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fennow {
namespace {

TEST(ShellPathEscaper, SafeBytesAreExactlyTheSeventyTwo) {
    // The bytes are collected in ascending order, so the expected text must stay sorted by byte
    // value. The loop runs through all 256 values, so a safe byte above 127 would show up as an
    // extra character. The 72 are 10 digits, 52 letters and 10 punctuation marks.
    const auto& safe = ShellPathEscaper::asciiSafeBytes();
    std::string listed;
    for (int b = 0; b < 256; ++b) {
        if (safe[static_cast<std::size_t>(b)]) listed.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(listed, "+,-./0123456789:=@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
    EXPECT_EQ(listed.size(), 72u);
}

TEST(ShellPathEscaper, EscapesOnlyWhatNeedsQuoting) {
    struct Case {
        std::string path;
        std::string escaped;
    };
    // Being a safe byte is not enough to stay unquoted: "~" is in the safe set, yet "x~" is
    // quoted, and "=" forces quotes only at the start, so "/a=b,c:d+e@f-g" stays bare while "=ls"
    // does not. A single quote cannot appear inside single quotes, so "it's" closes the quoting,
    // adds the quote in double quotes and reopens: 'it' "'" 's' with no spaces between.
    const Case cases[] = {
        {"", "''"},
        {"/home/u/Pictures/IMG_0001.jpg", "/home/u/Pictures/IMG_0001.jpg"},
        {"/a=b,c:d+e@f-g", "/a=b,c:d+e@f-g"},
        // A tilde (a tilde prefix, or a zsh glob operator) and a leading "=" would be expanded by a shell.
        {"x~", "'x~'"},
        {"/tmp/a~b.png", "'/tmp/a~b.png'"},
        {"~/Pictures/a.png", "'~/Pictures/a.png'"},
        {"~root", "'~root'"},
        {"a=~/x", "'a=~/x'"},
        {"PATH=/a:~/b", "'PATH=/a:~/b'"},
        {"=ls", "'=ls'"},
        {"/tmp/my file.png", "'/tmp/my file.png'"},
        {"it's", "'it'\"'\"'s'"},
        {"''", "''\"'\"''\"'\"''"},
        {"/tmp/caf\u00e9.png", "'/tmp/caf\u00e9.png'"},
        {"$HOME", "'$HOME'"},
        {"a\\b", "'a\\b'"},
        {"a\nb", "'a\nb'"},
        {"`x`", "'`x`'"},
        {"a\"b", "'a\"b'"},
    };
    for (const Case& c : cases) EXPECT_EQ(ShellPathEscaper::escape(c.path), c.escaped) << c.path;
}

TEST(ShellPathEscaper, PathsWithControlCharactersAreNotTypeable) {
    struct Case {
        std::string path;
        bool refused;
    };
    // The NUL case passes its length, 8, because construction from a plain literal would stop
    // after "/tmp/a". The lone C1 case is split into two literals, since a hex escape takes in as
    // many hex digits as follow and would swallow the "31".
    const Case cases[] = {
        {"/tmp/ordinary name.png", false},
        {"/tmp/\u4e2d\u6587 \u00e9\U0001F600.png", false},
        {"/tmp/\u00a0nbsp", false},
        {std::string("/tmp/a\0b", 8), true},
        {"/tmp/a\nb", true},
        {"/tmp/a\rb", true},
        {"/tmp/a\tb", true},
        {"/tmp/\x1b[31mred", true},
        {"/tmp/a\x7f", true},
        {"/tmp/\u0085next-line", true},  // C1 as UTF-8
        {"/tmp/\u009b31m", true},        // C1 CSI as UTF-8
        {"/tmp/\x9b" "31m", true},       // a lone C1 byte
        {"/tmp/\xc3", true},             // truncated sequence
        {"/tmp/\xc0\xaf", true},         // overlong
        {"/tmp/\xed\xa0\x80", true},     // surrogate
        {"/tmp/\xf4\x90\x80\x80", true}, // beyond U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShellPathEscaper::containsControlCharacter(c.path), c.refused) << c.path;
        const auto typed = ShellPathEscaper::escapeForTerminal(c.path);
        if (c.refused) {
            EXPECT_FALSE(typed.has_value()) << c.path;
        } else {
            // Comparing the optional with a string also fails when it is empty, so this covers
            // both that the path is accepted and that it is escaped as escape() does it.
            EXPECT_EQ(typed, ShellPathEscaper::escape(c.path));
        }
    }
}

struct ShellRun {
    // Stays -1 when the pipe cannot be made, and is also the result for a shell ended by a signal,
    // so neither can pass for a clean exit.
    int exitStatus = -1;
    std::string output;
};

// Runs `shell -c script` in `workDir` and collects its standard output.
ShellRun runShell(const std::string& shell, const std::string& script, const std::string& workDir) {
    int fds[2];
    // Both pipe ends close themselves at execve. The copy that dup2 puts on standard output does
    // not inherit that flag, so it is the one end the shell keeps.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        // The child leaves through _exit so that it neither runs the test program's exit handlers
        // nor flushes its copied buffers. Status 126 means the directory change failed, 127 that
        // the shell could not be started.
        if (chdir(workDir.c_str()) != 0) _exit(126);
        const char* argv[] = {shell.c_str(), "-c", script.c_str(), nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", nullptr};
        execve(shell.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        _exit(127);
    }
    // The parent has to drop its own write end, otherwise read() would never report end of file
    // and the loop below would hang.
    close(fds[1]);
    ShellRun run;
    char buffer[4096];
    while (true) {
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n > 0) {
            run.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    // Waiting comes after the output is drained: a child that filled the pipe would block on
    // writing and never exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Random byte strings that lean on what a shell treats specially, with embedded attempts to run a
// command that would leave a marker file behind.
std::string randomHostileString(std::mt19937& rng, const std::string& markerPath) {
    static const std::string special = "'\"$`\\!;&|<>(){}[]*?#~ \t\n=%^-+,.:@/";
    const std::vector<std::string> payloads = {
        "~", "a=~", "b:~", "=",
        "$(touch " + markerPath + ")", "`touch " + markerPath + "`", ";touch " + markerPath,
        "'; touch " + markerPath + "; '", "\ntouch " + markerPath + "\n", "|touch " + markerPath,
        "&&touch " + markerPath, "${IFS}", "$((1+1))", "'\"'\"'", "\\'", "*", "~root",
    };
    // This counts pieces, not bytes. A payload is a single piece, so strings can grow well past 40
    // bytes, and zero pieces gives the empty string.
    std::uniform_int_distribution<int> lengthDist(0, 40);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<std::size_t> specialDist(0, special.size() - 1);
    std::uniform_int_distribution<std::size_t> payloadDist(0, payloads.size() - 1);
    std::uniform_int_distribution<int> byteDist(1, 255);  // NUL cannot travel in an argument
    std::uniform_int_distribution<int> alnumDist('a', 'z');
    std::string s;
    const int pieces = lengthDist(rng);
    if (pick(rng) < 3) {
        // Only bytes that may stand unquoted, so the unquoted form is exercised too.
        static const std::string safe = "~=:/._-+@,aZ09";
        // The index is drawn for the longer special string and folded into this one: special has
        // 34 characters and safe has 14, so a draw of 33 picks index 5, the underscore.
        for (int i = 0; i < pieces; ++i) s.push_back(safe[specialDist(rng) % safe.size()]);
        return s;
    }
    for (int i = 0; i < pieces; ++i) {
        const int kind = pick(rng);
        // Of ten equally likely kinds, four give a special character, two an arbitrary non-zero
        // byte, two a lower-case letter and two a whole payload.
        if (kind < 4) {
            s.push_back(special[specialDist(rng)]);
        } else if (kind < 6) {
            s.push_back(static_cast<char>(byteDist(rng)));
        } else if (kind < 8) {
            s.push_back(static_cast<char>(alnumDist(rng)));
        } else {
            s += payloads[payloadDist(rng)];
        }
    }
    return s;
}

class ShellEscapingProperty : public ::testing::TestWithParam<const char*> {};

// For every string, `sh -c 'printf <%s> <escaped>'` prints the original bytes as one word, and nothing
// inside the string is ever executed.
TEST_P(ShellEscapingProperty, ShellReadsBackTheExactBytesAndRunsNothing) {
    const std::string shell = GetParam();
    if (access(shell.c_str(), X_OK) != 0) GTEST_SKIP() << shell << " is not installed";

    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dirTemplate[] = "/tmp/fennow-shell-escape-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string workDir = dirTemplate;
    const std::string marker = workDir + "/executed";

    const unsigned seed = 20261217u;
    std::mt19937 rng(seed);
    const int count = shell == "/bin/sh" ? 400 : 150;
    std::vector<std::string> inputs = {"", "'", "''", "\\", "\n", "$", "`", "\xff\xfe", "-n", "-", "%s%d",
                                       "$(touch " + marker + ")", "'$(touch " + marker + ")'"};
    while (static_cast<int>(inputs.size()) < count) inputs.push_back(randomHostileString(rng, marker));

    for (const std::string& input : inputs) {
        // The input is an argument and never the format, so "%s%d" must come back unchanged. The
        // angle brackets make an empty word, or one split in two, visible in the output.
        const std::string script = "printf '<%s>' " + ShellPathEscaper::escape(input);
        const ShellRun run = runShell(shell, script, workDir);
        ASSERT_EQ(run.exitStatus, 0) << "seed " << seed << ", script: " << script;
        ASSERT_EQ(run.output, "<" + input + ">") << "seed " << seed << ", script: " << script;
    }
    // Checked apart from the output, because a command could run and still leave the printed text
    // as expected.
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a command inside an escaped path was executed";
    std::filesystem::remove_all(workDir);
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellEscapingProperty, ::testing::Values("/bin/sh", "/bin/bash", "/usr/bin/zsh"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Only the last path component is used, "/usr/bin/zsh" becoming
                             // "zsh", because GoogleTest does not accept a slash in a parameter
                             // name.
                             const std::string path = info.param;
                             return path.substr(path.rfind('/') + 1);
                         });

} // namespace
} // namespace fennow

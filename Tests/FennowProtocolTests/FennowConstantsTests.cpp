/*
 * Checks how the socket path is derived and how the bundle identifiers are composed. The path rule
 * is tested twice: first through a function that takes the folders as arguments, then through the
 * real environment, which is swapped temporarily. Those environment changes affect the whole
 * process while a guard object lives.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "FennowProtocol/FennowConstants.h"

using namespace fennow;
namespace C = fennow::FennowConstants;

namespace {

/// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
public:
    // A null value means unset. The old value is copied first, because the pointer from getenv may
    // not survive the setenv call.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed again rather than left as an empty string,
        // which keeps the two states apart.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(FennowConstantsTest, ApplicationSupportFollowsXDGOnlyWhenAbsolute) {
    struct Case {
        std::optional<std::string_view> xdg;
        std::string_view home;
        std::string expected;
    };
    // A trailing slash must not be doubled, and a relative or empty data folder counts as not set.
    const std::vector<Case> cases{
        {"/data/u", "/home/u", "/data/u/TalvixFennow/ipc.sock"},
        {"/data/u/", "/home/u", "/data/u/TalvixFennow/ipc.sock"},
        {"relative/dir", "/home/u", "/home/u/.local/share/TalvixFennow/ipc.sock"},
        {"", "/home/u", "/home/u/.local/share/TalvixFennow/ipc.sock"},
        {std::nullopt, "/home/u/", "/home/u/.local/share/TalvixFennow/ipc.sock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(C::macIPCSocketPath(C::applicationSupportDirectory(c.xdg, c.home)), c.expected);
    }
}

TEST(FennowConstantsTest, SocketPathIgnoresHOMEAndUsesThePasswordDatabase) {
    ScopedEnv home("HOME", "/nonexistent/elsewhere");
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/tmp/fennow-xdg");
        EXPECT_EQ(C::macIPCSocketPath(), "/tmp/fennow-xdg/TalvixFennow/ipc.sock");
    }
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    const passwd* pw = ::getpwuid(::getuid());
    // Some containers run under a user id with no entry, in which case there is no home folder to
    // compare with.
    if (pw == nullptr) GTEST_SKIP() << "this user has no password database entry";
    std::string expected = pw->pw_dir;
    // Adds the separator only where the entry lacks one, so a home of "/" gives "/.local" and not
    // "//.local".
    if (expected.back() != '/') expected += '/';
    EXPECT_EQ(C::macIPCSocketPath(), expected + ".local/share/TalvixFennow/ipc.sock");
}

TEST(FennowConstantsTest, IdentifiersComeFromTheVendorPrefix) {
    const std::string prefix(C::vendorPrefix);
    EXPECT_EQ(prefix, FENNOW_VENDOR_PREFIX);
    EXPECT_EQ(C::appGroupID, "group." + prefix + ".fennow");
    EXPECT_EQ(C::macIMBundleID, prefix + ".inputmethod.fennow");
    EXPECT_EQ(C::macIMModeID, std::string(C::macIMBundleID) + ".mode");
    EXPECT_EQ(C::macAppBundleID, prefix + ".fennow.mac");
    EXPECT_EQ(C::iosShareBundleID, std::string(C::iosBundleID) + ".share");
}

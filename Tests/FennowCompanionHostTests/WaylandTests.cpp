/*
 * Makes the process environment look like a Wayland session without X, then checks that window
 * lookup, the trust check and key posting each report the lack instead of success.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Companion/Host/LinuxHostSystemState.h"
#include "Companion/Host/LinuxKeyEventPoster.h"
#include "FennowHost/HostPlatformDoubles.h"
#include "FennowHost/X11FrontmostApplicationSource.h"
#include "FennowHost/XTestSyntheticKeyboard.h"

namespace fennow {
namespace {

// A Wayland session without an X server: reduced capability, and never a reported success.
TEST(WaylandSessionTest, WithoutAnXServerNothingIsTrustedOrPosted) {
    // Copied into a string because the pointer from getenv may not survive the unsetenv below; an
    // unset DISPLAY becomes empty.
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::unsetenv("DISPLAY");
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    X11FrontmostApplicationSource source(nullptr);
    auto keyboard = std::make_shared<XTestSyntheticKeyboard>();
    auto system = std::make_shared<LinuxHostSystemState>(std::make_shared<SessionLockMonitorDouble>(), keyboard);
    LinuxKeyEventPoster poster(keyboard, system, [] { return false; });

    // EXPECT, not ASSERT: after a failed check the test still reaches the lines that put DISPLAY
    // back for later tests in this process.
    EXPECT_EQ(source.status(), DisplayServerStatus::waylandOnly);
    EXPECT_FALSE(source.frontmostApplication());
    EXPECT_FALSE(system->isAccessibilityTrusted());
    EXPECT_EQ(poster.postKeyStroke(FennowKeyCode::return_), KeyPostResult::notTrusted);
    EXPECT_EQ(keyboard->post({0xff0d}), SyntheticKeyResult::notAvailable);

    ::unsetenv("WAYLAND_DISPLAY");
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace fennow

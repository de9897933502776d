// Without a window manager: the input focus and its nearest ancestor with WM_CLASS name the
// application, found by the poll (there is no activation event).
#include <gtest/gtest.h>

#include "DesktopTestSupport.h"
#include "FennowHost/X11FrontmostApplicationSource.h"

namespace fennow {
namespace {

TEST(NoWindowManagerDesktop, TheFocusedWindowsAncestorNamesTheApplication) {
    Display* probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    Atom check = XInternAtom(probe, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(probe, DefaultRootWindow(probe), check, 0, 1, False, AnyPropertyType, &type, &format, &items,
                       &after, &data);
    if (data != nullptr) XFree(data);
    XCloseDisplay(probe);
    if (type != None) GTEST_SKIP() << "a window manager is running (ctest FennowHost.NoWindowManager runs this)";

    X11FrontmostApplicationSource source(nullptr);
    EXPECT_FALSE(source.frontmostApplication());  // the focus is on the root

    testing::TestWindow app;
    app.setWMClass("viewer", "Viewer");
    app.setPID(4242);
    app.map();
    // A child without WM_CLASS takes the focus, as toolkits do.
    Window child = XCreateSimpleWindow(app.display(), app.id(), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(app.display(), child);
    XSync(app.display(), False);
    ASSERT_TRUE(testing::waitUntil([&] {
        XSetInputFocus(app.display(), child, RevertToParent, CurrentTime);
        XSync(app.display(), False);
        auto front = source.frontmostApplication();
        return front && front->bundleID == "Viewer";
    }));
    auto front = source.frontmostApplication();
    EXPECT_EQ(front->name, "Viewer");
    EXPECT_EQ(front->processID, 4242);
    EXPECT_EQ(front->window, app.id());
}

}  // namespace
}  // namespace fennow

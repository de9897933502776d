// fennow-close-window WINDOW: asks an X window to close the way a window manager's close button does (a
// WM_DELETE_WINDOW client message), for tests that close the companion's window on a desktop.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
// Blocks for the server's reply. The 0 (only_if_exists) makes the server create a missing atom, so
// XCB_ATOM_NONE results only when no reply comes.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fennow-close-window WINDOW\n");
        return 2;
    }
    // Base 0 accepts hex and decimal: "0x1400003" and "20971523" name the same window. Text
    // without digits gives 0.
    const auto window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // xcb_connect returns a non-null object even on failure, so the error state has to be asked
    // for.
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "fennow-close-window: no X server\n");
        return 1;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    const auto sent = xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                             reinterpret_cast<const char*>(&event));
    // Waits until the server has handled the request, so the event is out before disconnecting.
    // Null means it was accepted, not that the window has closed.
    std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(connection, sent), &std::free);
    const bool ok = error == nullptr;
    xcb_disconnect(connection);
    return ok ? 0 : 1;
}

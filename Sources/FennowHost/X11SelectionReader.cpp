#include "FennowHost/X11SelectionReader.h"

#include <fcntl.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace fennow {
namespace {

using Clock = std::chrono::steady_clock;

template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

class SelectionSession {
public:
    SelectionSession(const std::string& displayName, const SelectionReadLimits& limits)
        : limits_(limits), deadline_(limits.firstAnswer) {
        connection_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
        if (xcb_connection_has_error(connection_) != 0) return;
        // The companion starts programs: the X socket stays ours.
        const int fd = xcb_get_file_descriptor(connection_);
        if (int flags = fcntl(fd, F_GETFD); flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        if (screen == nullptr) return;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection_, 0, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          screen->root_visual, XCB_CW_EVENT_MASK, &events);
        ok_ = true;
    }
    ~SelectionSession() { xcb_disconnect(connection_); }
    SelectionSession(const SelectionSession&) = delete;
    SelectionSession& operator=(const SelectionSession&) = delete;

    bool ok() const { return ok_ && xcb_connection_has_error(connection_) == 0; }
    bool expired() const { return Clock::now() >= deadline_; }
    /// The owner answered or sent a piece: its next answer is due within the stall limit (never after
    /// the end of the read).
    void progressed() { deadline_ = std::min(Clock::now() + limits_.stall, limits_.end); }

    std::vector<xcb_atom_t> atoms(const std::vector<std::string_view>& names) {
        std::vector<xcb_intern_atom_cookie_t> cookies;
        for (auto name : names) {
            cookies.push_back(xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()));
        }
        std::vector<xcb_atom_t> result;
        for (auto cookie : cookies) {
            Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookie, nullptr));
            result.push_back(reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE));
        }
        return result;
    }

    std::vector<std::string> atomNames(const std::vector<xcb_atom_t>& atoms) {
        std::vector<xcb_get_atom_name_cookie_t> cookies;
        for (auto atom : atoms) cookies.push_back(xcb_get_atom_name(connection_, atom));
        std::vector<std::string> names;
        for (auto cookie : cookies) {
            Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(connection_, cookie, nullptr));
            names.emplace_back(reply ? std::string(xcb_get_atom_name_name(reply.get()),
                                                   static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())))
                                     : std::string());
        }
        return names;
    }

    bool hasOwner(xcb_atom_t selection) {
        Reply<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection), nullptr));
        return reply && reply->owner != XCB_WINDOW_NONE;
    }

    /// Asks the owner for `target`; the bytes, or none when refused (then `refused`), broken off or late.
    std::optional<std::vector<std::uint8_t>> convert(xcb_atom_t selection, xcb_atom_t target, xcb_atom_t property,
                                                     xcb_atom_t incr, bool* refusedOut = nullptr) {
        xcb_delete_property(connection_, window_, property);
        xcb_convert_selection(connection_, window_, selection, target, property, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        // The owner's answer: a SelectionNotify for this request (the property changes it makes first
        // are passed over).
        bool answered = false;
        bool refused = false;
        while (!answered) {
            auto event = nextEvent();
            if (!event) return std::nullopt;
            if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
            auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
            if (notify->requestor != window_ || notify->selection != selection || notify->target != target) continue;
            answered = true;
            refused = notify->property == XCB_ATOM_NONE;
        }
        progressed();
        if (refusedOut != nullptr) *refusedOut = refused;
        if (refused) return std::nullopt;
        auto first = takeProperty(property);
        if (!first) return std::nullopt;
        if (first->type != incr) return std::move(first->bytes);
        // Taking the INCR property (deleting it) started the transfer: each piece is a new value of the
        // property, taken (deleted) in turn; an empty piece ends it.
        std::vector<std::uint8_t> bytes;
        // The INCR value is the owner's idea of the size (a lower bound): room for it at once spares a
        // large picture the chain of ever larger copies (within reason: the owner could name any size).
        if (first->bytes.size() >= sizeof(std::uint32_t)) {
            std::uint32_t hint = 0;
            std::memcpy(&hint, first->bytes.data(), sizeof hint);
            bytes.reserve(std::min<std::size_t>(hint, std::size_t{256} << 20));
        }
        for (;;) {
            auto event = nextEvent();
            if (!event) return std::nullopt;
            if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
            auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
            if (change->window != window_ || change->atom != property || change->state != XCB_PROPERTY_NEW_VALUE) {
                continue;
            }
            auto piece = takeProperty(property);
            if (!piece) return std::nullopt;
            progressed();
            if (piece->bytes.empty()) return bytes;
            bytes.insert(bytes.end(), piece->bytes.begin(), piece->bytes.end());
        }
    }

private:
    struct Property {
        xcb_atom_t type = XCB_ATOM_NONE;
        std::vector<std::uint8_t> bytes;
    };

    std::optional<Property> takeProperty(xcb_atom_t property) {
        // A reply is at most the server's request size; what is left is read in further steps.
        Property result;
        std::uint32_t offset = 0;  // in 32-bit units
        for (;;) {
            Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                connection_,
                xcb_get_property(connection_, 0, window_, property, XCB_GET_PROPERTY_TYPE_ANY, offset, 1u << 22),
                nullptr));
            if (!reply) return std::nullopt;
            progressed();
            result.type = reply->type;
            const int length = xcb_get_property_value_length(reply.get());
            const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
            if (length > 0) result.bytes.insert(result.bytes.end(), value, value + length);
            if (reply->bytes_after == 0) break;
            offset += static_cast<std::uint32_t>(length) / 4;
            if (expired()) return std::nullopt;
        }
        xcb_delete_property(connection_, window_, property);
        xcb_flush(connection_);
        return result;
    }

    /// The next event, waiting at most until the deadline; none when it passed or the connection broke.
    Reply<xcb_generic_event_t> nextEvent() {
        for (;;) {
            if (Reply<xcb_generic_event_t> event(xcb_poll_for_event(connection_)); event) return event;
            if (xcb_connection_has_error(connection_) != 0) return nullptr;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd socket{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&socket, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        }
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    SelectionReadLimits limits_;
    Clock::time_point deadline_;  // for the owner's next answer
    bool ok_ = false;
};

std::vector<std::uint8_t> latin1ToUtf8(const std::vector<std::uint8_t>& latin1) {
    std::vector<std::uint8_t> utf8;
    utf8.reserve(latin1.size());
    for (std::uint8_t c : latin1) {
        if (c < 0x80) {
            utf8.push_back(c);
        } else {
            utf8.push_back(static_cast<std::uint8_t>(0xc0 | (c >> 6)));
            utf8.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3f)));
        }
    }
    return utf8;
}

}  // namespace

std::optional<ClipboardContent> readClipboardSelection(const std::string& displayName,
                                                       const SelectionReadLimits& limits) {
    ClipboardContent content;
    SelectionSession session(displayName, limits);
    if (!session.ok() || session.expired()) return content;
    constexpr std::size_t clipboard = 0, targets = 1, incr = 2, property = 3;
    const auto atoms = session.atoms({"CLIPBOARD", "TARGETS", "INCR", "FENNOW_CLIPBOARD_SNAPSHOT"});
    if (!session.hasOwner(atoms[clipboard])) return content;

    auto offered = session.convert(atoms[clipboard], atoms[targets], atoms[property], atoms[incr]);
    if (!offered) return content;  // an owner that does not answer at all: nothing can be kept
    std::vector<xcb_atom_t> targetAtoms(offered->size() / sizeof(xcb_atom_t));
    if (!targetAtoms.empty()) std::memcpy(targetAtoms.data(), offered->data(), targetAtoms.size() * sizeof(xcb_atom_t));
    const auto names = session.atomNames(targetAtoms);

    // Which target gives "text/plain": UTF8_STRING, else a literal text/plain, else STRING (Latin-1).
    auto offers = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    const std::string_view textSource = offers("UTF8_STRING") ? "UTF8_STRING"
                                        : offers("text/plain") ? "text/plain"
                                        : offers("STRING")     ? "STRING"
                                                               : "";
    struct Wanted {
        std::string format;
        xcb_atom_t target;
        bool latin1;
    };
    std::vector<Wanted> wanted;
    auto listed = [&](const std::string& format) {
        return std::any_of(wanted.begin(), wanted.end(), [&](const Wanted& w) { return w.format == format; });
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        std::string format;
        if (name == "UTF8_STRING" || name == "STRING" || name == "text/plain") {
            if (name != textSource) continue;
            format = "text/plain";
        } else if (name.find('/') != std::string::npos && name.rfind("application/x-qt", 0) != 0) {
            format = name;
        } else {
            continue;  // TARGETS, TIMESTAMP, MULTIPLE, COMPOUND_TEXT and the like
        }
        if (!listed(format)) wanted.push_back({format, targetAtoms[i], name == "STRING"});
    }

    for (const auto& [format, target, latin1] : wanted) {
        bool refused = false;
        auto bytes = session.convert(atoms[clipboard], target, atoms[property], atoms[incr], &refused);
        if (refused) continue;
        if (!bytes) return std::nullopt;  // stopped answering, or too slow: not all of it could be kept
        content.emplace_back(format, latin1 ? latin1ToUtf8(*bytes) : std::move(*bytes));
    }
    return content;
}

}  // namespace fennow

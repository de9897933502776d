#include "FennowIBusEngine.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "IBusKeyTranslation.h"
#include "InputClient.h"
#include "InputMethodApp.h"
#include "TalvixFennowInputController.h"

namespace fennow {

namespace {

InputMethodApp* gApp = nullptr;

constexpr auto modeToastDuration = std::chrono::milliseconds(850);
constexpr const char* modePropertyName = "InputMode";
constexpr const char* punctuationPropertyName = "ChinesePunctuation";

// Where a commit the engine sends now goes, as far as the daemon's calls it has handled tell: to a field
// after a field's focus-in (a focus-out leaves the engine on that context until the daemon moves it on: to
// the next field, or to its internal context), to no field after the daemon's internal context took the
// engine, a disable or the engine's end. Those moments with no field are counted.
bool gInField = false;
std::uint64_t gNoFieldMoments = 0;

void noFieldNow() {
    gInField = false;
    ++gNoFieldMoments;
}

// The two round trips around one commit (see IBusInputClient::confirmInserted): the first is sent just
// before the commit, the second just after it, and the daemon answers them in that order.
struct InsertFence {
    bool before = false;           // the first reply came, with the engine in a field then
    std::uint64_t noFieldAtBefore = 0;
    std::function<void(bool)> done;
};

bool finishFenceCall(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    return reply != nullptr;
}

void fenceBeforeReplied(GObject* source, GAsyncResult* result, gpointer data) {
    std::shared_ptr<InsertFence> fence = *static_cast<std::shared_ptr<InsertFence>*>(data);
    delete static_cast<std::shared_ptr<InsertFence>*>(data);
    fence->before = finishFenceCall(source, result) && gInField;
    fence->noFieldAtBefore = gNoFieldMoments;
}

void fenceAfterReplied(GObject* source, GAsyncResult* result, gpointer data) {
    std::shared_ptr<InsertFence> fence = *static_cast<std::shared_ptr<InsertFence>*>(data);
    delete static_cast<std::shared_ptr<InsertFence>*>(data);
    const bool replied = finishFenceCall(source, result);
    if (fence->done) fence->done(replied && fence->before && fence->noFieldAtBefore == gNoFieldMoments);
}

// A call ibus-daemon answers itself, after everything the engine sent before it.
void sendFenceCall(GDBusConnection* connection, GAsyncReadyCallback replied, const std::shared_ptr<InsertFence>& fence) {
    g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, replied,
                           new std::shared_ptr<InsertFence>(fence));
}

std::string pageLabel(const IMEPreeditState& state) {
    if (state.totalPages() < 2) return {};
    return std::to_string(state.currentPageIndex() + 1) + "/" + std::to_string(state.totalPages());
}

// One input context's field, reached through the engine object attached to it.
class IBusInputClient final : public InputClient {
public:
    explicit IBusInputClient(IBusEngine* engine) : engine_(engine), alive_(std::make_shared<bool>(true)) {}

    bool commitsItsOwnCopy() const override { return commitsItsOwnCopy_; }
    // Qt's module types its own copy of the preedit; so may a program the daemon did not name (no name):
    // only a named program of another kind (the GTK module, XIM) gets phone text as preedit.
    void setClientName(const std::string& name) {
        const bool ownCopy = name.empty() || name.rfind(qtClientName, 0) == 0;
        if (ownCopy == commitsItsOwnCopy_) return;
        // Phone text on screen moves to where this program shows it.
        const bool shown = phoneShown_;
        if (shown) setMarkedText({}, 0, MarkedTextOwner::phone);
        commitsItsOwnCopy_ = ownCopy;
        if (shown) setMarkedText(phoneText_, phoneCursor_, MarkedTextOwner::phone);
    }
    ~IBusInputClient() override { *alive_ = false; }

    void insertText(const std::string& text) override {
        clearPreedit();
        clearLiveText();
        commit(text);
    }

    void insertBesideLiveText(const std::string& text) override { commit(text); }

    void setMarkedText(const std::string& text, int cursorUTF16Offset, MarkedTextOwner owner) override {
        if (owner == MarkedTextOwner::phone) {
            phoneShown_ = !text.empty();
            phoneText_ = text;
            phoneCursor_ = cursorUTF16Offset;
            if (commitsItsOwnCopy_) {
                // Beside the field, near its cursor (the panel shows the auxiliary text there): the program
                // cannot type it.
                liveText_ = text;
                setAuxiliaryText({});
                return;
            }
        } else if (phoneShown_ && commitsItsOwnCopy_) {
            clearLiveText();
        }
        if (text.empty()) {
            clearPreedit();
            return;
        }
        IBusText* ibusText = ibus_text_new_from_string(text.c_str());
        const guint length = ibus_text_get_length(ibusText);
        ibus_text_append_attribute(ibusText, IBUS_ATTR_TYPE_UNDERLINE, IBUS_ATTR_UNDERLINE_SINGLE, 0,
                                   static_cast<gint>(length));
        const auto cursor = static_cast<guint>(utf16OffsetToCharacterOffset(text, cursorUTF16Offset));
        // CLEAR mode: neither ibus-daemon nor the client commits it when the field loses focus, is
        // reset or the engine is switched (they would commit whichever copy reached them last).
        ibus_engine_update_preedit_text_with_mode(engine_, ibusText, cursor, TRUE, IBUS_ENGINE_PREEDIT_CLEAR);
        preeditShown_ = true;
    }

    // The table holds the page on screen only (the engine pages itself: keys, or the panel's page
    // buttons); serialising all candidates on every key would cost more than the conversion.
    void updateCandidates(const IMEPreeditState& state) override {
        if (state.candidates.empty()) {
            hideCandidates();
            return;
        }
        IBusLookupTable* table = ibus_lookup_table_new(static_cast<guint>(state.pageSize), 0, TRUE, FALSE);
        ibus_lookup_table_set_orientation(table, IBUS_ORIENTATION_HORIZONTAL);
        for (const auto& candidate : state.currentPageCandidates()) {
            ibus_lookup_table_append_candidate(table, ibus_text_new_from_string(candidate.text.c_str()));
        }
        ibus_lookup_table_set_cursor_pos(table, static_cast<guint>(state.selectedIndex - state.currentPageStartIndex()));
        ibus_engine_update_lookup_table(engine_, table, TRUE);
        tableShown_ = true;
        setAuxiliaryText(pageLabel(state));
    }

    void hideCandidates() override {
        if (tableShown_) {
            tableShown_ = false;
            ibus_engine_hide_lookup_table(engine_);
        }
        setAuxiliaryText({});
    }

    void showModeToast(InputMode mode) override {
        const std::string badge = mode == InputMode::english ? "En" : "中";
        setAuxiliaryText(badge);
        const auto generation = ++toastGeneration_;
        gApp->loop.postAfter(modeToastDuration, [this, alive = alive_, generation, badge] {
            // Only the badge goes; a page label shown meanwhile stays.
            if (*alive && generation == toastGeneration_ && auxiliaryText_ == badge) setAuxiliaryText({});
        });
    }

    void updateMenu(InputMode mode, bool chinesePunctuationEnabled) override {
        const bool chinese = mode == InputMode::chinese;
        IBusPropList* list = ibus_prop_list_new();
        IBusProperty* modeItem = ibus_property_new(
            modePropertyName, PROP_TYPE_NORMAL,
            ibus_text_new_from_string(chinese ? "中文模式 · 切换为英文 (Shift)" : "English Mode · Switch to Chinese (Shift)"),
            nullptr, nullptr, TRUE, TRUE, chinese ? PROP_STATE_CHECKED : PROP_STATE_UNCHECKED, nullptr);
        ibus_property_set_symbol(modeItem, ibus_text_new_from_string(chinese ? "中" : "En"));
        ibus_prop_list_append(list, modeItem);
        IBusProperty* punctuationItem = ibus_property_new(
            punctuationPropertyName, PROP_TYPE_TOGGLE, ibus_text_new_from_string("中文全角标点 (Chinese Punctuation)"),
            nullptr, nullptr, TRUE, TRUE, chinesePunctuationEnabled ? PROP_STATE_CHECKED : PROP_STATE_UNCHECKED,
            nullptr);
        ibus_prop_list_append(list, punctuationItem);
        ibus_engine_register_properties(engine_, list);
    }

    void passKey(const ControllerKeyEvent& event) override {
        ibus_engine_forward_key_event(engine_, event.keyval, event.keycode, event.state);
    }

    // ibus-daemon handles the engine's signals and its calls to the daemon on one loop, in the order
    // sent, and its own calls to the engine (FocusOut, FocusIn, Disable) go out on the same connection,
    // in the order made, among that call's replies. So the calls that come before the reply to a round
    // trip sent just before the commit were made before the daemon handled the commit: if they leave the
    // engine in a field, and no moment with no field comes between that reply and the reply to a round
    // trip sent just after the commit, the daemon handled the commit while the engine was in a field (the
    // one it left or the one it went to, at a focus change straight from one to the other).
    void willInsertConfirmed() override {
        pendingFence_.reset();
        fenceNextInsert_ = std::make_shared<InsertFence>();
    }

    void confirmInserted(std::function<void(bool typed)> done) override {
        auto fence = std::exchange(pendingFence_, nullptr);
        GDBusConnection* connection = ibus_service_get_connection(IBUS_SERVICE(engine_));
        if (!connection || !fence) {
            done(false);
            return;
        }
        fence->done = std::move(done);
        sendFenceCall(connection, fenceAfterReplied, fence);
    }

private:
    void commit(const std::string& text) {
        // A commit to be confirmed goes out right after the first of its two round trips.
        if (auto fence = std::exchange(fenceNextInsert_, nullptr)) {
            if (GDBusConnection* connection = ibus_service_get_connection(IBUS_SERVICE(engine_))) {
                pendingFence_ = fence;
                sendFenceCall(connection, fenceBeforeReplied, fence);
            }
        }
        ibus_engine_commit_text(engine_, ibus_text_new_from_string(text.c_str()));
    }

    // Phone text shown beside the field ends.
    void clearLiveText() {
        phoneShown_ = false;
        if (liveText_.empty()) return;
        liveText_.clear();
        setAuxiliaryText({});
    }

    // The auxiliary text (page label or mode badge); "" hides it, or shows the phone's live text when
    // there is some. Unchanged text is not sent again.
    void setAuxiliaryText(const std::string& shown) {
        const std::string& text = shown.empty() ? liveText_ : shown;
        if (text == auxiliaryText_) return;
        auxiliaryText_ = text;
        if (text.empty()) {
            ibus_engine_hide_auxiliary_text(engine_);
        } else {
            ibus_engine_update_auxiliary_text(engine_, ibus_text_new_from_string(text.c_str()), TRUE);
        }
    }

    void clearPreedit() {
        if (!preeditShown_) return;
        preeditShown_ = false;
        ibus_engine_update_preedit_text_with_mode(engine_, ibus_text_new_from_string(""), 0, FALSE,
                                                  IBUS_ENGINE_PREEDIT_CLEAR);
    }

    // The name Qt's IBus module gives its input contexts.
    static constexpr const char* qtClientName = "QIBusInputContext";

    IBusEngine* engine_;
    std::shared_ptr<bool> alive_;
    bool commitsItsOwnCopy_ = true;  // until the daemon names the program
    bool phoneShown_ = false;        // phone text is on screen: preedit, or beside the field
    std::string phoneText_;
    int phoneCursor_ = 0;
    std::string liveText_;  // phone text shown beside the field (as auxiliary text)
    bool preeditShown_ = false;
    bool tableShown_ = false;
    std::string auxiliaryText_;
    unsigned toastGeneration_ = 0;
    std::shared_ptr<InsertFence> fenceNextInsert_;  // the next insertion is to be confirmed
    std::shared_ptr<InsertFence> pendingFence_;     // sent before the commit whose confirmation is asked next
};

struct ContextEntry {
    std::unique_ptr<IBusInputClient> client;
    std::shared_ptr<TalvixFennowInputController> controller;
};

struct EngineState {
    std::map<std::string, ContextEntry> contexts;
    std::optional<std::string> focused;
    bool enabled = false;  // between the daemon's enable and disable
    bool active = false;   // the focused context's controller was activated
};

}  // namespace

}  // namespace fennow

using fennow::EngineState;

struct FennowEngine {
    IBusEngine parent;
    EngineState* state;
};

struct FennowEngineClass {
    IBusEngineClass parent;
};

G_DEFINE_TYPE(FennowEngine, fennow_engine, IBUS_TYPE_ENGINE)

namespace fennow {

namespace {

FennowEngine* self(IBusEngine* engine) { return reinterpret_cast<FennowEngine*>(engine); }

ContextEntry& contextFor(IBusEngine* engine, const std::string& path) {
    auto& contexts = self(engine)->state->contexts;
    auto it = contexts.find(path);
    if (it == contexts.end()) {
        ContextEntry entry;
        entry.client = std::make_unique<IBusInputClient>(engine);
        entry.controller =
            std::make_shared<TalvixFennowInputController>(*entry.client, gApp->ipc, *gApp->shared);
        it = contexts.emplace(path, std::move(entry)).first;
    }
    return it->second;
}

// The controller of the focused context; none while no field has focus.
TalvixFennowInputController* focusedController(IBusEngine* engine) {
    auto* state = self(engine)->state;
    if (!state || !state->focused) return nullptr;
    return contextFor(engine, *state->focused).controller.get();
}

bool isSecurePurpose(guint purpose) {
    return purpose == IBUS_INPUT_PURPOSE_PASSWORD || purpose == IBUS_INPUT_PURPOSE_PIN;
}

void activateFocused(IBusEngine* engine) {
    auto* state = self(engine)->state;
    if (!state->focused || state->active || !state->enabled) return;
    auto& entry = contextFor(engine, *state->focused);
    guint purpose = 0;
    guint hints = 0;
    ibus_engine_get_content_type(engine, &purpose, &hints);
    entry.controller->setSecureInput(isSecurePurpose(purpose));
    state->active = true;
    entry.controller->activate();
}

void deactivateFocused(IBusEngine* engine) {
    auto* state = self(engine)->state;
    if (!state->focused || !state->active) return;
    state->active = false;
    contextFor(engine, *state->focused).controller->deactivate();
}

// The daemon may report the first focus without the context's path; the next report with a
// path then names that same context.
constexpr const char* unknownContext = "";

void handleFocusIn(IBusEngine* engine, const std::string& path, const std::string& client = {}) {
    auto* state = self(engine)->state;
    if (state->focused && *state->focused == unknownContext && path != unknownContext) {
        auto node = state->contexts.extract(unknownContext);
        if (!node.empty() && !state->contexts.contains(path)) {
            node.key() = path;
            auto& entry = state->contexts.insert(std::move(node)).position->second;
            state->focused = path;
            entry.client->setClientName(client);
            gInField = true;
            activateFocused(engine);
            return;
        }
    }
    if (state->focused && *state->focused != path) deactivateFocused(engine);
    state->focused = path;
    gInField = true;
    contextFor(engine, path).client->setClientName(client);
    activateFocused(engine);
}

void handleFocusOut(IBusEngine* engine, const std::string& path) {
    auto* state = self(engine)->state;
    if (!state->focused || (*state->focused != path && *state->focused != unknownContext)) return;
    deactivateFocused(engine);
    // Nothing of a field outlives its focus (the composition has ended, phone text was handed
    // over), so its controller goes: a long session does not collect one per field ever used.
    state->contexts.erase(*state->focused);
    state->focused.reset();
}

gboolean processKeyEvent(IBusEngine* engine, guint keyval, guint keycode, guint modifiers) {
    auto* controller = focusedController(engine);
    if (!controller) return FALSE;
    auto event = translateIBusKeyEvent(keyval, modifiers);
    event.keycode = keycode;
    return controller->handleKeyEvent(event);
}

// ibus-daemon's own input context, which holds the engine while no field has focus. It is no
// field: focus moving there is focus leaving the field that had it.
constexpr const char* daemonContextClient = "fake";

void focusInId(IBusEngine* engine, const gchar* objectPath, const gchar* client) {
    if (g_strcmp0(client, daemonContextClient) == 0) {
        noFieldNow();
        auto* state = self(engine)->state;
        if (state->focused) handleFocusOut(engine, *state->focused);
        return;
    }
    handleFocusIn(engine, objectPath ? objectPath : "", client ? client : "");
}

void focusOutId(IBusEngine* engine, const gchar* objectPath) { handleFocusOut(engine, objectPath ? objectPath : ""); }

void focusIn(IBusEngine* engine) { handleFocusIn(engine, unknownContext); }

void focusOut(IBusEngine* engine) { handleFocusOut(engine, unknownContext); }

void enable(IBusEngine* engine) {
    self(engine)->state->enabled = true;
    gInField = self(engine)->state->focused.has_value();
    activateFocused(engine);
}

void disable(IBusEngine* engine) {
    // Another engine object (one per context without the global engine) going changes nothing for the
    // one that has the focus.
    if (self(engine)->state->focused) noFieldNow();
    gApp->ipc.engineSwitchedAway();
    deactivateFocused(engine);
    self(engine)->state->enabled = false;
}

void reset(IBusEngine* engine) {
    if (auto* controller = focusedController(engine)) controller->commitComposition();
}

void setContentType(IBusEngine* engine, guint purpose, guint /*hints*/) {
    auto* state = self(engine)->state;
    if (state->focused && state->active) {
        contextFor(engine, *state->focused).controller->setSecureInput(isSecurePurpose(purpose));
    }
}

void navigate(IBusEngine* engine, IMEKeyInput::Kind kind) {
    if (auto* controller = focusedController(engine)) controller->panelNavigate(kind);
}

void pageUp(IBusEngine* engine) { navigate(engine, IMEKeyInput::Kind::pageUp); }
void pageDown(IBusEngine* engine) { navigate(engine, IMEKeyInput::Kind::pageDown); }
void cursorUp(IBusEngine* engine) { navigate(engine, IMEKeyInput::Kind::arrowUp); }
void cursorDown(IBusEngine* engine) { navigate(engine, IMEKeyInput::Kind::arrowDown); }

void candidateClicked(IBusEngine* engine, guint index, guint /*button*/, guint /*state*/) {
    if (auto* controller = focusedController(engine)) controller->candidateClicked(static_cast<int>(index));
}

void propertyActivate(IBusEngine* engine, const gchar* name, guint /*state*/) {
    auto* controller = focusedController(engine);
    if (!controller || !name) return;
    if (g_strcmp0(name, modePropertyName) == 0) controller->menuToggleMode();
    if (g_strcmp0(name, punctuationPropertyName) == 0) controller->menuTogglePunctuation();
}

void destroyEngine(IBusObject* object) {
    auto* engine = IBUS_ENGINE(object);
    if (auto* state = self(engine)->state) {
        if (state->focused) noFieldNow();
        deactivateFocused(engine);
        self(engine)->state = nullptr;
        delete state;
    }
    IBUS_OBJECT_CLASS(fennow_engine_parent_class)->destroy(object);
}

}  // namespace

void setFennowIBusEngineApp(InputMethodApp* app) { gApp = app; }

GType fennowIBusEngineType() { return fennow_engine_get_type(); }

IBusEngine* createFennowIBusEngine(GDBusConnection* connection, const gchar* engineName) {
    static unsigned counter = 0;
    gchar* path = g_strdup_printf("/org/freedesktop/IBus/Engine/TalvixFennow/%u", ++counter);
    auto* engine = static_cast<IBusEngine*>(g_object_new(fennow_engine_get_type(), "engine-name", engineName,
                                                         "object-path", path, "connection", connection,
                                                         "has-focus-id", TRUE, nullptr));
    g_free(path);
    return engine;
}

}  // namespace fennow

static void fennow_engine_init(FennowEngine* engine) { engine->state = new EngineState(); }

static void fennow_engine_class_init(FennowEngineClass* klass) {
    auto* engineClass = IBUS_ENGINE_CLASS(klass);
    engineClass->process_key_event = fennow::processKeyEvent;
    engineClass->focus_in = fennow::focusIn;
    engineClass->focus_out = fennow::focusOut;
    engineClass->focus_in_id = fennow::focusInId;
    engineClass->focus_out_id = fennow::focusOutId;
    engineClass->enable = fennow::enable;
    engineClass->disable = fennow::disable;
    engineClass->reset = fennow::reset;
    engineClass->set_content_type = fennow::setContentType;
    engineClass->candidate_clicked = fennow::candidateClicked;
    engineClass->page_up = fennow::pageUp;
    engineClass->page_down = fennow::pageDown;
    engineClass->cursor_up = fennow::cursorUp;
    engineClass->cursor_down = fennow::cursorDown;
    engineClass->property_activate = fennow::propertyActivate;
    IBUS_OBJECT_CLASS(klass)->destroy = fennow::destroyEngine;
}

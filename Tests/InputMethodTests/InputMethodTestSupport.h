#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FennowConcurrency/HeadlessMainLoop.h"
#include "FennowIME/PinyinEngine.h"
#include "FennowIME/PinyinLexicon.h"
#include "FennowIME/UserFrequencyStore.h"
#include "IMKIPCFennow.h"
#include "InputClient.h"
#include "SharedIMEEngine.h"
#include "TalvixFennowInputController.h"

namespace fennow::testing {

inline constexpr const char* kLexicon =
    "ni\t\u4f60:1000,\u5c3c:500,\u6ce5:300,\u9006:200,\u817b:100,\u62df:90,\u5462:80,\u5b9c:70,\u6ce8:60,\u5c3f:50\n"
    "hao\t\u597d:2000,\u53f7:800\n"
    "ni hao\t\u4f60\u597d:950\n";

// Records what the controller does to its field, in order, as short strings.
class RecordingClient final : public InputClient {
public:
    std::vector<std::string> calls;
    std::string marked;
    std::vector<std::string> inserted;
    std::optional<IMEPreeditState> candidates;

    void insertText(const std::string& text) override {
        marked.clear();
        inserted.push_back(text);
        calls.push_back("insert:" + text);
    }
    // Words typed as they settle: the live text stays shown beside the field.
    void insertBesideLiveText(const std::string& text) override {
        inserted.push_back(text);
        calls.push_back("beside:" + text);
    }
    void setMarkedText(const std::string& text, int cursor, MarkedTextOwner owner) override {
        marked = text;
        calls.push_back(std::string(owner == MarkedTextOwner::phone ? "phone:" : "local:") + text + "@" +
                        std::to_string(cursor));
    }
    void updateCandidates(const IMEPreeditState& state) override { candidates = state; }
    void hideCandidates() override { candidates.reset(); }
    void showModeToast(InputMode mode) override { calls.push_back(mode == InputMode::english ? "toast:En" : "toast:中"); }
    void updateMenu(InputMode, bool) override {}
    void passKey(const ControllerKeyEvent& event) override {
        calls.push_back("pass:" + (event.input ? event.input->character : std::string("?")) +
                        (event.isRelease ? "^" : ""));
    }
    bool ownCopy = false;  // a program that types its own copy of marked text (Qt's module, an unnamed one)
    bool commitsItsOwnCopy() const override { return ownCopy; }
    // Inserted text is known to be typed at once, unless a test holds the answers back.
    bool holdConfirmations = false;
    std::vector<std::function<void(bool)>> heldConfirmations;
    void confirmInserted(std::function<void(bool typed)> done) override {
        if (holdConfirmations) {
            heldConfirmations.push_back(std::move(done));
        } else {
            done(true);
        }
    }
};

// One IPC link, the shared engine (built from a small lexicon, settings in memory) and the
// messages sent to the companion.
struct ControllerFixture {
    HeadlessMainLoop loop;
    std::shared_ptr<UserFrequencyStore> store = std::make_shared<UserFrequencyStore>(std::nullopt, 5000);
    std::shared_ptr<SharedIMEEngine> shared;
    std::vector<LocalIPCMessage> sent;
    IMKIPCFennow ipc{[this](const LocalIPCMessage& m) { sent.push_back(m); }};

    explicit ControllerFixture(bool buildEngine = true) {
        auto storeCopy = store;
        shared = SharedIMEEngine::create(loop, {}, [storeCopy] {
            return std::make_shared<const PinyinEngine>(std::make_shared<const PinyinLexicon>(kLexicon), storeCopy);
        });
        if (buildEngine) {
            shared->preload();
            loop.runUntil([this] { return shared->engine() != nullptr; }, std::chrono::seconds(10));
        }
    }

    std::shared_ptr<TalvixFennowInputController> makeController(
        RecordingClient& client,
        std::chrono::milliseconds keyHoldLimit = TalvixFennowInputController::defaultKeyHoldLimit) {
        return std::make_shared<TalvixFennowInputController>(client, ipc, *shared, keyHoldLimit);
    }

    std::vector<LocalIPCMessage::Kind> sentKinds() const {
        std::vector<LocalIPCMessage::Kind> kinds;
        for (const auto& m : sent) kinds.push_back(m.kind());
        return kinds;
    }
};

}  // namespace fennow::testing

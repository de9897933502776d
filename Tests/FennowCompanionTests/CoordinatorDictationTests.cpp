// Dictation from the phone to the input method, and what the input method reports back.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include "CompanionTestSupport.h"

namespace fennow::test {
namespace {

class CoordinatorDictationTest : public ConnectedCoordinatorFixture {
protected:
    /// The input method's next message of kind V, skipping others.
    template <class V>
    std::optional<V> imWaitFor(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = im->next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!m) return std::nullopt;
            if (const auto* v = m->getIf<V>()) return *v;
        }
        return std::nullopt;
    }
};

TEST_F(CoordinatorDictationTest, PreeditsAndCommitsReachTheInputMethodInOrder) {
    // The session start clears what an earlier phone left behind.
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::ClearMarkedText>());
    phone.send(FennowMessage::textPreeditUpdate({7, 1, "he", 2}));
    phone.send(FennowMessage::textPreeditUpdate({7, 2, "hello", 5}));
    phone.send(FennowMessage::textPreeditUpdate({8, 1, "new", 3}));  // supersedes 7
    phone.send(FennowMessage::textCommit({8, 2, "new words", true}));

    const auto m1 = imWaitFor<LocalIPCMessage::SetMarkedText>();
    ASSERT_TRUE(m1);
    EXPECT_EQ(*m1, (LocalIPCMessage::SetMarkedText{7, "he", 2}));
    EXPECT_EQ(*imWaitFor<LocalIPCMessage::SetMarkedText>(), (LocalIPCMessage::SetMarkedText{7, "hello", 5}));
    EXPECT_EQ(*imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{7, "hello", false}));
    EXPECT_EQ(*imWaitFor<LocalIPCMessage::SetMarkedText>(), (LocalIPCMessage::SetMarkedText{8, "new", 3}));
    EXPECT_EQ(*imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{8, "new words", true}));
    ASSERT_TRUE(spinUntil([&] { return !coordinator->isStreamingInput(); }));
    // Our engine reports itself in the field: IBus is not asked again, only the restore is pushed back
    // (with it out of the field the takeover switches first: see the test after the takeover below).
    EXPECT_EQ(autoTakeover->ensureCalls, 0);
    EXPECT_GE(autoTakeover->scheduleCalls, 4);
    EXPECT_TRUE(spinUntil([&] { return coordinator->diagnosticLog().count(DiagnosticCategory::sync) == 4u; }));
}

// The restore of the last dictation gave the user's source back just as the phone starts a new utterance: our
// engine still reports itself in the field, on its way out. The text takes our source back.
TEST_F(CoordinatorDictationTest, TextRightAfterTheRestoreTakesOurSourceBack) {
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::ClearMarkedText>());
    autoTakeover->givenBack = true;
    phone.send(FennowMessage::textPreeditUpdate({7, 1, "he", 2}));
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::SetMarkedText>());
    EXPECT_EQ(autoTakeover->ensureCalls, 1);
    // Taken back: later updates only push the restore back again.
    phone.send(FennowMessage::textPreeditUpdate({7, 2, "hello", 5}));
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::SetMarkedText>());
    EXPECT_EQ(autoTakeover->ensureCalls, 1);
}

TEST_F(CoordinatorDictationTest, AMacSideCommitClosesOnlyItsOwnUtteranceAndTheTextIsNeverTypedTwice) {
    phone.send(FennowMessage::textPreeditUpdate({7, 1, "seven", 5}));
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::SetMarkedText>());

    // A stale id (an utterance already gone) closes nothing: 7 stays marked, the phone hears of 3 once.
    im->send(LocalIPCMessage::macInterruptCommitted(3, "three", CommitReason::macInterrupt));
    const auto stale = phone.waitFor<UtteranceCommittedPayload>();
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->utteranceID, 3u);
    im->send(LocalIPCMessage::macInterruptCommitted(3, "three", CommitReason::macInterrupt));
    EXPECT_FALSE(phone.waitFor<UtteranceCommittedPayload>(150ms)) << "told once";
    EXPECT_TRUE(coordinator->isStreamingInput());

    // The active id: the input method already inserted the text; the phone is told, nothing is re-sent.
    im->send(LocalIPCMessage::macInterruptCommitted(7, "seven", CommitReason::macInterrupt));
    const auto closed = phone.waitFor<UtteranceCommittedPayload>();
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, (UtteranceCommittedPayload{7, CommitReason::macInterrupt}));
    ASSERT_TRUE(spinUntil([&] { return !coordinator->isStreamingInput(); }));

    // The phone's own late commit of 7 is not typed again.
    phone.send(FennowMessage::textCommit({7, 2, "seven", false}));
    phone.send(FennowMessage::heartbeat({1, TransportMode::lan}));
    ASSERT_TRUE(phone.waitFor<HeartbeatPayload>());
    for (const auto& m : im->drainFor(100ms)) EXPECT_FALSE(m.is<LocalIPCMessage::CommitText>());
}

// The input method showing live text goes away (killed): its preedit goes with it, uncommitted (only the input
// method commits phone text). The utterance stays open, the phone is told nothing, and the next input method in a
// field shows the latest text again; the phone's commit then types it once.
TEST_F(CoordinatorDictationTest, AnInputMethodThatGoesAwayWithLiveTextLeavesTheUtteranceOpenAndTheNextOneShowsIt) {
    phone.send(FennowMessage::textPreeditUpdate({7, 1, "alpha beta", 10}));
    ASSERT_EQ(imWaitFor<LocalIPCMessage::SetMarkedText>(), (LocalIPCMessage::SetMarkedText{7, "alpha beta", 10}));
    im->peer->close();
    EXPECT_FALSE(phone.waitFor<UtteranceCommittedPayload>(300ms)) << "nothing of it was typed";
    EXPECT_TRUE(coordinator->isStreamingInput());

    im = connectInputMethod();
    EXPECT_EQ(imWaitFor<LocalIPCMessage::SetMarkedText>(), (LocalIPCMessage::SetMarkedText{7, "alpha beta", 10}));
    phone.send(FennowMessage::textCommit({7, 2, "alpha beta gamma", false}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{7, "alpha beta gamma", false}));
    for (const auto& m : im->drainFor(100ms)) {
        EXPECT_FALSE(m.is<LocalIPCMessage::SetMarkedText>() || m.is<LocalIPCMessage::CommitText>()) << "typed once";
    }
    EXPECT_FALSE(phone.waitFor<UtteranceCommittedPayload>(100ms));
}

// The input method committed an utterance on its side (a key, a reset) while the phone was already sending a
// longer revision of it; the phone folds what it has when it hears so. What those revisions add after the
// committed text is typed once, as a rest; a revision that changed the committed words adds nothing.
TEST_F(CoordinatorDictationTest, ARevisionThatCrossedAMacSideCommitIsTypedAsItsRestOnce) {
    phone.send(FennowMessage::textPreeditUpdate({7, 1, "alpha", 5}));
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::SetMarkedText>());
    phone.send(FennowMessage::textPreeditUpdate({7, 2, "alpha beta", 10}));
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::SetMarkedText>());
    im->send(LocalIPCMessage::macInterruptCommitted(7, "alpha", CommitReason::macInterrupt));
    ASSERT_TRUE(phone.waitFor<UtteranceCommittedPayload>());
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{7, " beta", false, false, true}));
    phone.send(FennowMessage::textPreeditUpdate({7, 3, "alpha beta gamma", 16}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{7, " gamma", false, false, true}));
    phone.send(FennowMessage::textPreeditUpdate({7, 4, "alpha bets gamma", 16}));  // changed words: nothing
    phone.send(FennowMessage::textCommit({7, 5, "alpha beta gamma", false}));       // nothing new
    phone.send(FennowMessage::heartbeat({1, TransportMode::lan}));
    ASSERT_TRUE(phone.waitFor<HeartbeatPayload>());
    for (const auto& m : im->drainFor(150ms)) {
        EXPECT_FALSE(m.is<LocalIPCMessage::CommitText>() || m.is<LocalIPCMessage::SetMarkedText>()) << "typed once";
    }
}

// The crossing revision reaches the companion right behind the input method's report, while the phone is being
// told of the commit (a write off the loop): its rest is typed all the same. Tried on many utterances, as the
// revision lands anywhere in that window.
TEST_F(CoordinatorDictationTest, ARevisionArrivingWhileThePhoneIsToldOfAMacSideCommitIsTypedAsItsRest) {
    for (std::uint64_t id = 1; id <= 40; ++id) {
        SCOPED_TRACE(id);
        phone.send(FennowMessage::textPreeditUpdate({id, 1, "alpha", 5}));
        ASSERT_TRUE(imWaitFor<LocalIPCMessage::SetMarkedText>());
        const auto report = LocalIPCMessage::macInterruptCommitted(id, "alpha", CommitReason::macInterrupt);
        const auto revision = FennowMessage::textPreeditUpdate({id, 2, "alpha beta", 10});
        auto imPeer = im->peer;
        auto phoneChannel = phone.channel;
        offMain([&] {
            imPeer->send(report);
            phoneChannel->send(revision);
        });
        ASSERT_TRUE(phone.waitFor<UtteranceCommittedPayload>());
        EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(1s), (LocalIPCMessage::CommitText{id, " beta", false, false, true}));
    }
}

// The phone's commit crossed the input method's own commit of the utterance (a reset): the input method ignores
// the phone's, and what it adds after the text the input method typed is typed as a rest.
TEST_F(CoordinatorDictationTest, APhoneCommitThatCrossedAMacSideCommitIsTypedAsItsRest) {
    phone.send(FennowMessage::textPreeditUpdate({7, 1, "alpha", 5}));
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::SetMarkedText>());
    phone.send(FennowMessage::textCommit({7, 2, "alpha beta", false}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{7, "alpha beta", false}));
    im->send(LocalIPCMessage::macInterruptCommitted(7, "alpha", CommitReason::macInterrupt));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{7, " beta", false, false, true}));
    for (const auto& m : im->drainFor(100ms)) EXPECT_FALSE(m.is<LocalIPCMessage::CommitText>()) << "typed once";
}

// A text the input method could not type (the focus left every field before the desktop took it) ends the
// utterance and reaches the phone as an error naming it, never as committed; what the phone adds to it afterwards
// is typed.
TEST_F(CoordinatorDictationTest, TextTheInputMethodCouldNotTypeIsReportedToThePhoneAsAnError) {
    phone.send(FennowMessage::textPreeditUpdate({7, 1, "alpha", 5}));
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::SetMarkedText>());
    im->send(LocalIPCMessage::textNotTyped(7, "alpha"));
    const auto error = phone.waitFor<ErrorPayload>();
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("alpha"), std::string::npos) << error->message;
    EXPECT_FALSE(phone.waitFor<UtteranceCommittedPayload>(150ms));
    ASSERT_TRUE(spinUntil([&] { return !coordinator->isStreamingInput(); }));
    // The phone heard no commit and goes on with the utterance: what it adds after that text is typed once, as a
    // rest; the text reported is never typed again, nor shown.
    phone.send(FennowMessage::textPreeditUpdate({7, 2, "alpha beta", 10}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{7, " beta", false, false, true}));
    phone.send(FennowMessage::textCommit({7, 3, "alpha beta gamma", false}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{7, " gamma", false, false, true}));
    phone.send(FennowMessage::heartbeat({1, TransportMode::lan}));
    ASSERT_TRUE(phone.waitFor<HeartbeatPayload>());
    for (const auto& m : im->drainFor(100ms)) {
        EXPECT_FALSE(m.is<LocalIPCMessage::CommitText>() || m.is<LocalIPCMessage::SetMarkedText>()) << "typed once";
    }
}

// A piece of a live utterance the input method could not type (settled words it typed alone, or words the phone
// reworded after they were typed) reaches the phone as an error naming it; the utterance goes on as before.
TEST_F(CoordinatorDictationTest, APieceOfALiveUtteranceNotTypedIsNamedToThePhoneAndTheUtteranceGoesOn) {
    phone.send(FennowMessage::textPreeditUpdate({7, 1, "alpha beta", 10}));
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::SetMarkedText>());
    im->send(LocalIPCMessage::textNotTyped(7, "alpha ", true));
    const auto error = phone.waitFor<ErrorPayload>();
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("alpha"), std::string::npos) << error->message;
    phone.send(FennowMessage::textPreeditUpdate({7, 2, "alpha beta gamma", 16}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::SetMarkedText>(),
              (LocalIPCMessage::SetMarkedText{7, "alpha beta gamma", 16, false}));
    phone.send(FennowMessage::textCommit({7, 3, "alpha beta gamma", false}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{7, "alpha beta gamma", false}));
    for (const auto& m : im->drainFor(100ms)) EXPECT_FALSE(m.is<LocalIPCMessage::CommitText>()) << "no rest owed";
}

// An input method on a bare socket with no reader of its own: the test decides when it reads, when it stops
// reading (a process being killed) and when it goes away.
class BareInputMethod {
public:
    explicit BareInputMethod(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~BareInputMethod() { goAway(); }
    bool connected() const { return connected_; }
    void send(const LocalIPCMessage& message) {
        const Bytes frame = LocalIPCFrameDecoder::encode(message);
        ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    // Reads what has come, with the test's loop (and so the coordinator) running meanwhile.
    template <class V>
    std::optional<V> waitFor(std::chrono::milliseconds limit = 5s) {
        std::optional<V> found;
        spinUntil([&] {
            std::uint8_t buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return n == 0;
            for (auto& message : decoder_.append(ByteView(buffer, static_cast<std::size_t>(n)))) {
                if (const auto* v = message.getIf<V>(); v && !found) found = *v;
            }
            return found.has_value();
        }, limit);
        return found;
    }
    void stopReading() { ::shutdown(fd_, SHUT_RD); }
    void goAway() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool connected_ = false;
    LocalIPCFrameDecoder decoder_;
};

// A revision written to an input method that is already dying (its socket takes nothing more) never reaches
// its field: the next input method in a field is shown the latest text the companion has, not what the dying one
// last got.
TEST_F(CoordinatorDictationTest, TheNextInputMethodShowsTheLatestRevisionNotWhatTheDyingOneGot) {
    // The fixture's input method has no field for now.
    int polls = monitor->polls;
    im->send(LocalIPCMessage::imDeactivated());
    ASSERT_TRUE(spinUntil([&] { return monitor->polls > polls; }));
    BareInputMethod dying(coordinator->ipcSocketPath());
    ASSERT_TRUE(dying.connected());
    polls = monitor->polls;
    dying.send(LocalIPCMessage::imActivated(std::string("org.example.editor")));
    ASSERT_TRUE(spinUntil([&] { return monitor->polls > polls; }));

    phone.send(FennowMessage::textPreeditUpdate({7, 1, "alpha beta", 10}));
    ASSERT_EQ(dying.waitFor<LocalIPCMessage::SetMarkedText>(), (LocalIPCMessage::SetMarkedText{7, "alpha beta", 10}));
    dying.stopReading();
    phone.send(FennowMessage::textPreeditUpdate({7, 2, "alpha beta gamma", 16}));
    phone.send(FennowMessage::heartbeat({1, TransportMode::lan}));
    ASSERT_TRUE(phone.waitFor<HeartbeatPayload>());
    spinFor(100ms);  // the write of the revision fails on the input method's writer
    dying.goAway();
    EXPECT_FALSE(phone.waitFor<UtteranceCommittedPayload>(300ms));

    im->drainFor(50ms);
    im->send(LocalIPCMessage::imActivated(std::string("org.example.editor")));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::SetMarkedText>(),
              (LocalIPCMessage::SetMarkedText{7, "alpha beta gamma", 16}));
    phone.send(FennowMessage::textCommit({7, 3, "alpha beta gamma", false}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{7, "alpha beta gamma", false}));
    for (const auto& m : im->drainFor(100ms)) EXPECT_FALSE(m.is<LocalIPCMessage::CommitText>()) << "typed once";
}

// An input method that showed no live text changes nothing by going away.
TEST_F(CoordinatorDictationTest, AnInputMethodThatShowedNoLiveTextChangesNothingWhenItGoesAway) {
    struct Case {
        const char* name;
        bool deactivate;  // else it never reported a field
    };
    const Case cases[] = {{"left its field", true}, {"never had a field", false}};
    std::uint64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = std::make_unique<TestInputMethod>(coordinator->ipcSocketPath());
        other->connect();
        if (c.deactivate) {
            const int polls = monitor->polls;
            other->send(LocalIPCMessage::imDeactivated());
            ASSERT_TRUE(spinUntil([&] { return monitor->polls > polls; }));
        }
        ++id;
        phone.send(FennowMessage::textPreeditUpdate({id, 1, "alpha", 5}));
        ASSERT_TRUE(imWaitFor<LocalIPCMessage::SetMarkedText>());
        other->peer->close();
        EXPECT_FALSE(phone.waitFor<UtteranceCommittedPayload>(300ms));
        EXPECT_TRUE(coordinator->isStreamingInput());
        phone.send(FennowMessage::textPreeditUpdate({id, 2, "alpha beta", 10}));
        EXPECT_EQ(imWaitFor<LocalIPCMessage::SetMarkedText>(), (LocalIPCMessage::SetMarkedText{id, "alpha beta", 10}));
    }

    // The active input method whose text was committed already shows nothing either.
    phone.send(FennowMessage::textCommit({id, 3, "alpha beta", false}));
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::CommitText>());
    im->peer->close();
    EXPECT_FALSE(phone.waitFor<UtteranceCommittedPayload>(300ms));
}

// The user clicks away from the field while dictating: the input method, connected without a field, holds the
// revisions and shows the latest in the next field that takes focus, so the phone is not told that no input method
// is active; a commit it cannot type comes back as text_not_typed, and the phone hears exactly that text.
TEST_F(CoordinatorDictationTest, AnInputMethodWithoutAFieldHoldsTheTextAndThePhoneHearsOnlyWhatWasNotTyped) {
    const int polls = monitor->polls;
    im->send(LocalIPCMessage::imDeactivated());
    ASSERT_TRUE(spinUntil([&] { return monitor->polls > polls; }));
    phone.send(FennowMessage::textPreeditUpdate({30, 1, "one two", 7}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::SetMarkedText>(), (LocalIPCMessage::SetMarkedText{30, "one two", 7}));
    phone.send(FennowMessage::textPreeditUpdate({30, 2, "one two three", 13}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::SetMarkedText>(),
              (LocalIPCMessage::SetMarkedText{30, "one two three", 13}));
    EXPECT_FALSE(phone.waitFor<ErrorPayload>(150ms)) << "the phone was told that no input method is active";

    phone.send(FennowMessage::textCommit({30, 3, "one two three four", false}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(),
              (LocalIPCMessage::CommitText{30, "one two three four", false}));
    EXPECT_FALSE(phone.waitFor<ErrorPayload>(150ms));
    im->send(LocalIPCMessage::textNotTyped(30, "one two three four"));
    const auto error = phone.waitFor<ErrorPayload>();
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("one two three four"), std::string::npos) << error->message;
    EXPECT_EQ(error->message.find("No input method"), std::string::npos) << error->message;
}

TEST_F(CoordinatorDictationTest, SecureInputBlocksTextAndKeysWithAnError) {
    system->secureInputEnabled = true;
    keys->result = KeyPostResult::posted;
    system->accessibilityTrusted = true;
    phone.send(FennowMessage::textPreeditUpdate({4, 1, "secret", 6}));
    const auto error = phone.waitFor<ErrorPayload>();
    ASSERT_TRUE(error);
    // The text says what holds the input back on this desktop; the code is the protocol's.
    EXPECT_EQ(*error, (ErrorPayload{FennowErrorCode::secureInput,
                                    "Secure Input is on: a password or PIN field has the focus, or the screen is locked",
                                    true}));
    phone.send(FennowMessage::keyEvent({FennowKeyCode::return_, false}));
    ASSERT_TRUE(phone.waitFor<ErrorPayload>());
    EXPECT_TRUE(keys->attempts.empty());
    for (const auto& m : im->drainFor(100ms)) {
        EXPECT_FALSE(m.is<LocalIPCMessage::SetMarkedText>());
        EXPECT_FALSE(m.is<LocalIPCMessage::CommitText>());
    }
    EXPECT_FALSE(coordinator->isStreamingInput());
}

TEST_F(CoordinatorDictationTest, TextCommittedRightAfterTheTakeoverWaitsForOurEngineToComeUp) {
    // The user's own input source is in front: our input method is connected but not in the field.
    im->send(LocalIPCMessage::imActivated(std::nullopt, true));
    ASSERT_TRUE(spinUntil([&] { return system->focusedFieldIsSecure; }));
    im->send(LocalIPCMessage::imDeactivated());
    ASSERT_TRUE(spinUntil([&] { return !system->focusedFieldIsSecure; }));
    // Switching the source brings our engine into the field; it says so a moment later.
    autoTakeover->onEnsure = [this] {
        autoTakeover->onEnsure = nullptr;
        im->send(LocalIPCMessage::imActivated(std::nullopt));
    };
    phone.send(FennowMessage::textCommit({9, 1, "first words", false}));
    const auto commit = imWaitFor<LocalIPCMessage::CommitText>();
    EXPECT_EQ(autoTakeover->ensureCalls, 1);
    ASSERT_TRUE(commit);
    EXPECT_EQ(*commit, (LocalIPCMessage::CommitText{9, "first words", false}));
    EXPECT_FALSE(phone.waitFor<ErrorPayload>(100ms)) << "the text was reported as having no input method";
}

TEST_F(CoordinatorDictationTest, APasswordFieldInFocusBlocksTextUntilItIsLeft) {
    im->send(LocalIPCMessage::imActivated(std::nullopt, true));
    ASSERT_TRUE(spinUntil([&] { return system->focusedFieldIsSecure; }));
    phone.send(FennowMessage::textPreeditUpdate({4, 1, "secret", 6}));
    const auto error = phone.waitFor<ErrorPayload>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, FennowErrorCode::secureInput);
    for (const auto& m : im->drainFor(100ms)) EXPECT_FALSE(m.is<LocalIPCMessage::SetMarkedText>());

    im->send(LocalIPCMessage::imDeactivated());
    im->send(LocalIPCMessage::imActivated(std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return !system->focusedFieldIsSecure; }));
    phone.send(FennowMessage::textPreeditUpdate({5, 1, "hello", 5}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::SetMarkedText>()->text, "hello");
}

TEST_F(CoordinatorDictationTest, APasswordFieldIsSecureInputForTheHostContextTextKeysAndPastes) {
    system->accessibilityTrusted = true;
    keys->result = KeyPostResult::posted;
    injector->clipboardResult = SmartInjectionResult::pasted();
    // A second connection of the input method, not in the field.
    TestInputMethod other(coordinator->ipcSocketPath());
    other.connect();
    other.send(LocalIPCMessage::imActivated(std::nullopt));

    im->send(LocalIPCMessage::imActivated(std::nullopt, true));
    std::optional<HostContextUpdatePayload> context;
    do {
        context = phone.waitFor<HostContextUpdatePayload>();
    } while (context && !context->secureInputEnabled);
    ASSERT_TRUE(context) << "the phone was not told that a password field is focused";
    EXPECT_TRUE(coordinator->hostSnapshot().secureInputEnabled);

    // The other connection leaving its field does not clear this one's report.
    other.send(LocalIPCMessage::imDeactivated());
    spinFor(150ms);
    EXPECT_TRUE(coordinator->hostSnapshot().secureInputEnabled);

    const FennowMessage refused[] = {
        FennowMessage::clipboardPush({ClipboardContentType::text, std::string("clip")}),
        FennowMessage::textPreeditUpdate({4, 1, "secret", 6}),
        FennowMessage::keyEvent({FennowKeyCode::return_, false}),
    };
    for (const auto& message : refused) {
        phone.send(message);
        const auto error = phone.waitFor<ErrorPayload>();
        ASSERT_TRUE(error) << "no Secure Input error for message type " << static_cast<int>(message.messageType());
        EXPECT_EQ(error->code, FennowErrorCode::secureInput);
    }
    EXPECT_TRUE(injector->clipboardCalls.empty()) << "clipboard text was pasted into a password field";
    EXPECT_TRUE(keys->attempts.empty());
    for (const auto& m : im->drainFor(100ms)) {
        EXPECT_FALSE(m.is<LocalIPCMessage::SetMarkedText>());
        EXPECT_FALSE(m.is<LocalIPCMessage::CommitText>());
    }

    // Leaving the field: the phone hears that Secure Input is off, and pastes go through again.
    im->send(LocalIPCMessage::imDeactivated());
    do {
        context = phone.waitFor<HostContextUpdatePayload>();
    } while (context && context->secureInputEnabled);
    ASSERT_TRUE(context);
    phone.send(FennowMessage::clipboardPush({ClipboardContentType::text, std::string("open")}));
    ASSERT_TRUE(spinUntil([&] { return injector->clipboardCalls.size() == 1; }));
}

TEST_F(CoordinatorDictationTest, AReturnRefusedAsSecureInputIsNotTypedThroughTheInputMethod) {
    // Another program holds the keyboard grab: the key poster refuses the key as Secure Input.
    system->accessibilityTrusted = true;
    keys->result = KeyPostResult::blockedSecureInput;
    phone.send(FennowMessage::keyEvent({FennowKeyCode::return_, false}));
    const auto error = phone.waitFor<ErrorPayload>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, FennowErrorCode::secureInput);
    EXPECT_EQ(keys->attempts.size(), 1u);
    for (const auto& m : im->drainFor(150ms)) {
        EXPECT_FALSE(m.is<LocalIPCMessage::CommitText>()) << "Return was typed through the input method";
    }
}

TEST_F(CoordinatorDictationTest, TheFirstTextAfterATakeoverWaitsForOurEngineInsteadOfReportingAnError) {
    im->send(LocalIPCMessage::imDeactivated());
    ASSERT_TRUE(spinUntil([&] { return monitor->polls >= 3; }));
    spinFor(50ms);
    autoTakeover->onEnsure = [this] {
        autoTakeover->onEnsure = nullptr;
        im->send(LocalIPCMessage::imActivated(std::nullopt));
    };
    phone.send(FennowMessage::textPreeditUpdate({9, 1, "first", 5}));
    const auto marked = imWaitFor<LocalIPCMessage::SetMarkedText>();
    ASSERT_TRUE(marked) << "the first text of the takeover was dropped";
    EXPECT_EQ(*marked, (LocalIPCMessage::SetMarkedText{9, "first", 5}));
    EXPECT_FALSE(phone.waitFor<ErrorPayload>(150ms)) << "the phone was told no input method is active";
}

TEST_F(CoordinatorDictationTest, TextThatWaitedForOurEngineIsRefusedWhenItComesUpInAPasswordField) {
    im->send(LocalIPCMessage::imDeactivated());
    ASSERT_TRUE(spinUntil([&] { return monitor->polls >= 3; }));
    spinFor(50ms);
    // The takeover brings our engine into the focused field, which takes a password.
    autoTakeover->onEnsure = [this] {
        autoTakeover->onEnsure = nullptr;
        im->send(LocalIPCMessage::imActivated(std::nullopt, true));
    };
    phone.send(FennowMessage::textPreeditUpdate({9, 1, "secret", 6}));
    const auto error = phone.waitFor<ErrorPayload>();
    ASSERT_TRUE(error) << "the phone was not told that its text was refused";
    EXPECT_EQ(error->code, FennowErrorCode::secureInput);
    for (const auto& m : im->drainFor(100ms)) EXPECT_FALSE(m.is<LocalIPCMessage::SetMarkedText>());
    EXPECT_FALSE(coordinator->isStreamingInput());
}

TEST_F(CoordinatorDictationTest, KeysArePostedOrFallBackAndTheirEchoIsNotTheUsersKey) {
    // Not trusted: return goes through the input method as a line feed, other keys raise the banner.
    phone.send(FennowMessage::keyEvent({FennowKeyCode::return_, false}));
    EXPECT_EQ(*imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{0, "\n", false}));
    phone.send(FennowMessage::keyEvent({FennowKeyCode::tab, false}));
    ASSERT_TRUE(spinUntil([&] { return !coordinator->statusBannerMessage().isEmpty(); }));

    // Trusted: the key is posted, and the input method's report of it is not the user's key.
    system->accessibilityTrusted = true;
    keys->result = KeyPostResult::posted;
    autoTakeover->takenOver = true;
    phone.send(FennowMessage::keyEvent({FennowKeyCode::paste, false}));
    ASSERT_TRUE(spinUntil([&] { return keys->posted.size() == 1; }));
    EXPECT_EQ(keys->posted[0], FennowKeyCode::paste);
    const int scheduled = autoTakeover->scheduleCalls;
    im->send(LocalIPCMessage::physicalKeyPressed());
    spinFor(50ms);
    EXPECT_EQ(autoTakeover->scheduleCalls, scheduled);
    spinFor(250ms);
    im->send(LocalIPCMessage::physicalKeyPressed());
    ASSERT_TRUE(spinUntil([&] { return autoTakeover->scheduleCalls == scheduled + 1; }));
}

// A posted key goes the long way (the field's program, IBus): phone text after it waits until our input method
// reports the key going by, so text and keys reach the field in the order the phone sent them.
TEST_F(CoordinatorDictationTest, TextAfterAPostedKeyWaitsForTheKeyToReachTheField) {
    system->accessibilityTrusted = true;
    keys->result = KeyPostResult::posted;
    phone.send(FennowMessage::textCommit({40, 1, "alpha", false}));
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::CommitText>());
    spinFor(100ms);  // past the wait of a key right after a commit
    phone.send(FennowMessage::keyEvent({FennowKeyCode::tab, false}));
    ASSERT_TRUE(spinUntil([&] { return keys->posted.size() == 1; }));
    phone.send(FennowMessage::textCommit({41, 1, "end", false}));
    for (const auto& m : im->drainFor(150ms)) EXPECT_FALSE(m.is<LocalIPCMessage::CommitText>()) << "before the key";
    im->send(LocalIPCMessage::physicalKeyPressed());  // the key goes by our engine
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{41, "end", false}));
}

// After a takeover the user's own source always comes back: a key the user types restores it at once ("switch
// back when I type") or postpones the restore to the delay after it (the default), never cancels it. The text
// tells the input method that keys typed after it go to the field as typed.
TEST_F(CoordinatorDictationTest, TheUsersKeyAfterATakeoverRestoresOrPostponesNeverCancels) {
    autoTakeover->takenOver = true;
    phone.send(FennowMessage::textPreeditUpdate({30, 1, "ls", 2}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::SetMarkedText>(), (LocalIPCMessage::SetMarkedText{30, "ls", 2, true}));
    phone.send(FennowMessage::textCommit({30, 2, "ls ", false}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{30, "ls ", false, true}));
    ASSERT_TRUE(spinUntil([&] { return !coordinator->isStreamingInput(); }));
    spinFor(300ms);  // the commit's own restore scheduling, and past our own keys' echo
    for (const bool restoreOnKey : {false, true}) {
        SCOPED_TRACE(restoreOnKey ? "switch back when I type" : "default");
        autoTakeover->restoreOnKey = restoreOnKey;
        const int scheduled = autoTakeover->scheduleCalls;
        const int restored = autoTakeover->restoreCalls;
        im->send(LocalIPCMessage::physicalKeyPressed());
        ASSERT_TRUE(spinUntil([&] {
            return restoreOnKey ? autoTakeover->restoreCalls > restored : autoTakeover->scheduleCalls > scheduled;
        }));
        spinFor(100ms);
        EXPECT_EQ(autoTakeover->restoreCalls - restored, restoreOnKey ? 1 : 0);
        EXPECT_EQ(autoTakeover->cancelCalls, 0);
    }
}

// Quitting within the restore delay gives the user's own source back at once.
TEST_F(CoordinatorDictationTest, StoppingAfterATakeoverGivesTheUsersSourceBackRightAway) {
    autoTakeover->takenOver = true;
    coordinator->stop();
    EXPECT_EQ(autoTakeover->restoreCalls, 1);
}

TEST_F(CoordinatorDictationTest, AKeyOrPasteTheDesktopCannotPerformIsAnsweredWithAnErrorAndALogLine) {
    // As on a machine without an X display: nothing may post keys, so neither a key nor a paste happens.
    const auto expectRefused = [&](const FennowMessage& message, const std::string& event, const char* what) {
        const auto before = eventCount(event);
        phone.send(message);
        const auto error = phone.waitFor<ErrorPayload>();
        EXPECT_EQ(error ? std::optional(error->code) : std::nullopt, FennowErrorCode::internalError)
            << what << ": the phone heard no error";
        EXPECT_TRUE(spinUntil([&] { return eventCount(event) == before + 1; })) << what << ": nothing logged";
    };
    expectRefused(FennowMessage::keyEvent({FennowKeyCode::tab, false}), "key_not_posted", "a key, not trusted");
    injector->clipboardResult = SmartInjectionResult::needsAccessibility();
    expectRefused(FennowMessage::clipboardPush({ClipboardContentType::text, std::string("copied")}),
                  "clipboard_not_pasted", "clipboard text, not trusted");

    // Trusted, but the events could not be made, or the clipboard refused the text.
    system->accessibilityTrusted = true;
    keys->result = KeyPostResult::failed;
    expectRefused(FennowMessage::keyEvent({FennowKeyCode::escape, false}), "key_not_posted", "a key that failed");
    injector->clipboardResult = SmartInjectionResult::failed();
    expectRefused(FennowMessage::clipboardPush({ClipboardContentType::text, std::string("copied")}),
                  "clipboard_not_pasted", "clipboard text that failed");

    // A Return falls back to the input method only while one can take text.
    const int polls = monitor->polls;
    im->send(LocalIPCMessage::imDeactivated());
    ASSERT_TRUE(spinUntil([&] { return monitor->polls > polls; }));
    expectRefused(FennowMessage::keyEvent({FennowKeyCode::return_, false}), "key_not_posted",
                  "a Return without an input method");
    for (const auto& m : im->drainFor(100ms)) EXPECT_FALSE(m.is<LocalIPCMessage::CommitText>());
}

TEST_F(CoordinatorDictationTest, AKeyMidUtteranceCommitsTheTextUnderItsUtterancesID) {
    // The input method's exactly-once guard goes by the id: text of an utterance never travels as id 0.
    phone.send(FennowMessage::textPreeditUpdate({21, 1, "half a", 6}));
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::SetMarkedText>());
    phone.send(FennowMessage::keyEvent({FennowKeyCode::escape, false}));
    const auto commit = imWaitFor<LocalIPCMessage::CommitText>();
    ASSERT_TRUE(commit);
    EXPECT_EQ(*commit, (LocalIPCMessage::CommitText{21, "half a", false}));
    const auto notice = phone.waitFor<UtteranceCommittedPayload>();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->utteranceID, 21u);
    EXPECT_EQ(notice->reason, CommitReason::controlKey);
}

TEST_F(CoordinatorDictationTest, WithoutAnInputMethodTextIsReportedAsAFailure) {
    // No input method is connected at all (one connected without a field holds the text).
    im->peer->close();
    std::optional<ErrorPayload> error;
    std::uint64_t id = 8;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!error && std::chrono::steady_clock::now() < end) {
        phone.send(FennowMessage::textPreeditUpdate({++id, 1, "lost", 4}));
        error = phone.waitFor<ErrorPayload>(300ms);
    }
    ASSERT_TRUE(error) << "the phone was never told";
    EXPECT_EQ(error->code, FennowErrorCode::internalError);
    EXPECT_NE(error->message.find("No input method"), std::string::npos) << error->message;
    phone.send(FennowMessage::textPreeditUpdate({id, 2, "lost?", 5}));
    EXPECT_FALSE(phone.waitFor<ErrorPayload>(150ms)) << "once per utterance";
    EXPECT_FALSE(coordinator->isStreamingInput());
}

TEST_F(CoordinatorDictationTest, TextTooLongForOneInputMethodFrameIsReportedToThePhone) {
    ASSERT_TRUE(imWaitFor<LocalIPCMessage::ClearMarkedText>());
    const std::string longText(LocalIPCFrameDecoder::maxFrameBytes, 'a');
    phone.send(FennowMessage::textPreeditUpdate({11, 1, longText, 0}));
    phone.send(FennowMessage::textCommit({11, 2, longText + "b", false}));
    const auto error = phone.waitFor<ErrorPayload>();
    ASSERT_TRUE(error) << "the phone was not told that nothing was typed";
    EXPECT_EQ(error->code, FennowErrorCode::internalError);
    EXPECT_TRUE(error->recoverable);
    EXPECT_FALSE(phone.waitFor<ErrorPayload>(150ms)) << "once per utterance";
    // The next utterance is typed as usual.
    phone.send(FennowMessage::textCommit({12, 1, "short", false}));
    EXPECT_EQ(imWaitFor<LocalIPCMessage::CommitText>(), (LocalIPCMessage::CommitText{12, "short", false}));
    EXPECT_FALSE(coordinator->isStreamingInput());
}

TEST_F(CoordinatorDictationTest, AFloodOfMessagesIsHandledInOrderWithoutLosingTheSession) {
    for (std::uint32_t r = 1; r <= 300; ++r) {
        phone.channel->send(FennowMessage::textPreeditUpdate({11, r, "x" + std::to_string(r), 1}));
    }
    std::uint32_t last = 0;
    ASSERT_TRUE(spinUntil([&] {
        while (auto m = im->incoming->tryNext()) {
            if (const auto* marked = m->getIf<LocalIPCMessage::SetMarkedText>()) {
                const auto n = static_cast<std::uint32_t>(std::stoul(marked->text.substr(1)));
                EXPECT_EQ(n, last + 1);
                last = n;
            }
        }
        return last == 300;
    }));
    EXPECT_TRUE(coordinator->connectionStatus().isConnected());
}

}  // namespace
}  // namespace fennow::test

// Media transfers into the cache and clipboard pushes, with the phone's streamer on the other end.

#include "CompanionTestSupport.h"

#include <fstream>

#include "FennowProtocol/MediaChunkStreamer.h"
#include "FennowProtocol/MediaTransferAssembler.h"
#define FENNOW_DEFINE_INJECTED_SYSCALLS
#include "InjectedSyscallFailures.h"

namespace fennow::test {
namespace {

// Plays the phone's part against a connected coordinator: it sends files and clipboard pushes,
// then checks the acknowledgements, the errors that come with them and the files left under the
// cache folder. A file goes out whole through stream (which receive and receiveWithError build
// on), or in two halves through beginByHand and sendRest, so that a test can act while a transfer
// is open. How a file ends up depends on the fakes (injector, system, autoTakeover), so a test
// sets them before it sends. Replies share one queue: nextOutcome takes messages off
// phone.incoming as it reads, so tests must ask for replies in the order they come.
class CoordinatorMediaTest : public ConnectedCoordinatorFixture {
protected:
    // The content depends on the size alone: byte i is i * 31 cut to 8 bits, so byte 9 is 279 -
    // 256 = 23. Two files of one size therefore have the same hash, and a test that must tell
    // files apart needs different sizes. The output stream closes when the function returns, so
    // the file is complete by the time its path is used.
    std::filesystem::path makeFile(const std::string& name, std::size_t size) {
        const auto path = folder.path / name;
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 31));
        return path;
    }

    // Sends the file in chunks of 4096 bytes: 10,000 bytes go out as 4096, 4096 and 1808. Each
    // file is announced as the image photo.png, whatever it is called on disk, so a test cannot
    // find it in the cache by its own name. The closure holds copies of the channel and the
    // arguments and so needs nothing from this frame while it runs on the other thread.
    void stream(const std::filesystem::path& file, std::uint32_t transferID, MediaInjectMode mode) {
        auto channel = phone.channel;
        offMain([channel, file, transferID, mode] {
            MediaChunkStreamer::streamFile(file, transferID, MediaKind::image, "photo.png", "image/png", mode, 4096, {},
                                           [&](const FennowMessage& m) {
                                               const auto* chunk = m.getIf<MediaChunkPayload>();
                                               // A chunk passes its transfer id beside the message;
                                               // the begin and the end pass 0 here.
                                               channel->send(m, chunk ? chunk->transferID : 0);
                                           },
                                           std::stop_token{});
        });
    }

    // A file sent by hand, so a test can act between its parts: the begin and the first half, then
    // (sendRest) the second half and the end.
    struct HandSent {
        std::uint32_t id;
        // The whole content, not just what was sent: sendRest cuts the second half from it and
        // hashes all of it.
        Bytes data;
    };
    // Announces the full size and the hash of the full content but sends just the first half, so
    // the transfer is still open on return. With the default size that is 4096 of 8192 bytes.
    HandSent beginByHand(std::uint32_t id, std::size_t size = 8192) {
        HandSent sent{id, Bytes(size)};
        for (std::size_t i = 0; i < size; ++i) sent.data[i] = static_cast<std::uint8_t>(i * 7);
        phone.send(FennowMessage::mediaBegin({id, MediaKind::file, "hand.bin", "application/octet-stream", size,
                                              MediaTransferAssembler::sha256Hex(sent.data), MediaInjectMode::auto_}));
        // sendRest divides by two with the same rounding, so the halves meet at any size: of 9
        // bytes, 4 go now and 5 later.
        phone.send(FennowMessage::mediaChunk(id, Bytes(sent.data.begin(), sent.data.begin() + size / 2)), id);
        phone.send(FennowMessage::heartbeat({1, TransportMode::lan}));  // its echo: both are handled
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and does not
        // compile in a function that has one to return.
        EXPECT_TRUE(phone.waitFor<HeartbeatPayload>());
        return sent;
    }
    void sendRest(const HandSent& sent) {
        phone.send(FennowMessage::mediaChunk(sent.id, Bytes(sent.data.begin() + sent.data.size() / 2, sent.data.end())),
                   sent.id);
        // The 2 counts the chunks sent by hand, one here and one in beginByHand. Cutting the
        // content into more pieces means changing it too.
        phone.send(FennowMessage::mediaEnd({sent.id, 2, MediaTransferAssembler::sha256Hex(sent.data)}));
    }

    // A file of `size` bytes sent through the streamer; its acknowledgement.
    std::optional<MediaAckPayload> receive(std::size_t size, std::uint32_t id) {
        // The id is part of the file name, so the files of one test do not overwrite each other.
        stream(makeFile("f" + std::to_string(id) + ".bin", size), id, MediaInjectMode::auto_);
        return phone.waitFor<MediaAckPayload>();
    }

    // The same, with the error that came before the acknowledgement (if any).
    struct Outcome {
        // Empty when the queue went silent or ended before an acknowledgement came.
        std::optional<MediaAckPayload> ack;
        // The last error before the acknowledgement; an earlier one is overwritten.
        std::optional<ErrorPayload> error;
    };
    // For sends that may be refused: receive would hand back the acknowledgement without the
    // reason that came before it.
    Outcome receiveWithError(std::size_t size, std::uint32_t id) {
        stream(makeFile("f" + std::to_string(id) + ".bin", size), id, MediaInjectMode::auto_);
        return nextOutcome();
    }
    // Reads up to and including the next acknowledgement and drops messages of other types on the
    // way. An error that comes after the acknowledgement stays in the queue and would be credited
    // to the next call, so this relies on the reason being sent first.
    Outcome nextOutcome() {
        Outcome outcome;
        while (auto m = nextWithin(phone.incoming)) {
            if (const auto* error = m->getIf<ErrorPayload>()) outcome.error = *error;
            if (const auto* ack = m->getIf<MediaAckPayload>()) {
                outcome.ack = *ack;
                break;
            }
        }
        return outcome;
    }

    // Counts finished and partial files alike, which is how the tests see that a transfer is open
    // or was cleaned up. A cache folder that does not exist yet counts as 0.
    std::size_t filesUnderCache() const {
        std::size_t n = 0;
        std::error_code ec;
        const auto root = folder.path / "cache" / "media";
        if (!std::filesystem::exists(root)) return 0;
        // The coordinator may change the folder after the check above. With the error code, a root
        // that cannot be opened gives the end iterator, so the loop does not run and nothing is
        // thrown here.
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            // The index is no received file; counting it would put every expected number off by
            // one once it exists.
            if (it->is_regular_file() && it->path().filename() != "index.json") ++n;
        }
        return n;
    }
};

// Follows one file all the way: received, saved, handed to the injector by its saved path,
// acknowledged as injected, listed and pinned.
TEST_F(CoordinatorMediaTest, ATransferLandsInTheCacheIsPastedAndListed) {
    system->accessibilityTrusted = true;
    injector->mediaResult = SmartInjectionResult::pasted();
    stream(makeFile("in.png", 10'000), 41, MediaInjectMode::auto_);
    const auto ack = phone.waitFor<MediaAckPayload>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->transferID, 41u);
    EXPECT_EQ(ack->status, MediaAckStatus::injected);
    EXPECT_EQ(ack->injectAction, MediaInjectAction::clipboardPaste);
    ASSERT_TRUE(ack->savedPath);
    EXPECT_EQ(std::filesystem::file_size(*ack->savedPath), 10'000u);
    // The size alone would also match a file of the right length with wrong bytes, so the content
    // is compared by hash.
    EXPECT_EQ(MediaTransferAssembler::sha256Hex(std::filesystem::path(*ack->savedPath), 4096),
              MediaTransferAssembler::sha256Hex(folder.path / "in.png", 4096));
    // The list is waited for, because the acknowledgement does not say that it was already
    // updated.
    ASSERT_TRUE(spinUntil([&] { return coordinator->recentMedia().size() == 1; }));
    EXPECT_EQ(coordinator->recentMedia()[0].path, *ack->savedPath);
    // No wait is needed for this one: the acknowledgement said injected, so the injector was
    // called before it was sent.
    ASSERT_EQ(injector->mediaCalls.size(), 1u);
    EXPECT_EQ(injector->mediaCalls[0].filePath, *ack->savedPath);

    coordinator->togglePin(QString::fromStdString(coordinator->recentMedia()[0].id));
    ASSERT_TRUE(spinUntil([&] { return coordinator->recentMedia()[0].isPinned; }));
}

// The injector gives the same escaped path for both files. What differs is whether an input method
// is connected to type it, and the acknowledgement has to follow that and not the injector's
// answer.
TEST_F(CoordinatorMediaTest, ATerminalPathIsTypedOnlyThroughAnInputMethod) {
    injector->mediaResult = SmartInjectionResult::escaped("");  // the quoted file path
    stream(makeFile("a.png", 3000), 1, MediaInjectMode::path);
    const auto typed = phone.waitFor<MediaAckPayload>();
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->status, MediaAckStatus::injected);
    EXPECT_EQ(typed->injectAction, MediaInjectAction::terminalPath);
    bool inserted = false;
    for (const auto& m : im->drainFor(100ms)) inserted = inserted || m.is<LocalIPCMessage::InsertEscapedPath>();
    EXPECT_TRUE(inserted);

    im->peer->close();
    // Gives the coordinator time to notice the closed socket; otherwise the second file could
    // still be handed to the input method that left.
    spinFor(100ms);
    stream(makeFile("b.png", 3000), 2, MediaInjectMode::path);
    const auto kept = phone.waitFor<MediaAckPayload>();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, MediaAckStatus::received) << "nothing typed it, so it was only received";
    EXPECT_EQ(kept->injectAction, MediaInjectAction::none);
    EXPECT_TRUE(kept->savedPath);
}

TEST_F(CoordinatorMediaTest, ATerminalPathWaitsForTheEngineTheTakeoverBringsBack) {
    // The user's own input source is in front: the engine is inactive until the takeover switches to it.
    im->send(LocalIPCMessage::imDeactivated());
    // The deactivation has to be handled before the file arrives. If the engine still counted as
    // active, the path would go out at once and the takeover would not be tested.
    spinFor(100ms);
    // Stands in for the input source switch: the engine reports itself active only when the
    // coordinator asks for the takeover. A path sent without asking finds no active engine.
    autoTakeover->onEnsure = [this] { im->send(LocalIPCMessage::imActivated(std::string("XTerm"))); };
    injector->mediaResult = SmartInjectionResult::escaped("/tmp/a\\ b.png");
    stream(makeFile("a b.png", 3000), 1, MediaInjectMode::path);
    const auto ack = phone.waitFor<MediaAckPayload>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, MediaAckStatus::injected);
    EXPECT_EQ(ack->injectAction, MediaInjectAction::terminalPath);
    bool inserted = false;
    for (const auto& m : im->drainFor(100ms)) inserted = inserted || m.is<LocalIPCMessage::InsertEscapedPath>();
    EXPECT_TRUE(inserted);
}

// Both coordinators are built from the same environment and so share the cache folder. A start-up
// clean-up of leftover partial files would hit the transfer that the first one still has open.
TEST_F(CoordinatorMediaTest, ASecondCompanionStartedDuringATransferLeavesItsFileAlone) {
    const auto sent = beginByHand(7);
    EXPECT_EQ(filesUnderCache(), 1u) << "the partial file";
    auto second = std::make_unique<MacFennowCoordinator>(environment());
    // Known from the constructor on, before start is called.
    EXPECT_TRUE(second->isAnotherCompanionRunning());
    second->start();
    // Destroyed as well as started, since either step could clean up the shared folder. The count
    // that follows covers both.
    second.reset();
    EXPECT_EQ(filesUnderCache(), 1u) << "the second companion deleted the partial file";
    // The transfer must still be able to finish; a partial file that was deleted and created again
    // would lack its first 4096 bytes.
    sendRest(sent);
    const auto ack = phone.waitFor<MediaAckPayload>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, MediaAckStatus::received);
    ASSERT_TRUE(ack->savedPath);
    EXPECT_EQ(std::filesystem::file_size(*ack->savedPath), sent.data.size());
}

TEST_F(CoordinatorMediaTest, AFileArrivesWhereTheFileSystemRefusesRenameFlags) {
    // While this object lives, a rename with flags fails with EINVAL, as on a file system that
    // does not support them. It has to outlive the transfer, because the rename comes at its end.
    test::injected::Injection refused(test::injected::renameFlagsErrno, EINVAL);
    stream(makeFile("in.png", 10'000), 3, MediaInjectMode::auto_);
    const auto ack = phone.waitFor<MediaAckPayload>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, MediaAckStatus::received);
    ASSERT_TRUE(ack->savedPath);
    EXPECT_EQ(MediaTransferAssembler::sha256Hex(std::filesystem::path(*ack->savedPath), 4096),
              MediaTransferAssembler::sha256Hex(folder.path / "in.png", 4096));
    EXPECT_EQ(filesUnderCache(), 1u) << "no partial file is left beside it";
}

TEST_F(CoordinatorMediaTest, OversizedBeginsAreRefusedAndADroppedSessionLeavesNoPartialFile) {
    // 1ULL << 40 is 1 TiB, more than the cache may hold. The begin alone is answered, before any
    // data is sent.
    phone.send(FennowMessage::mediaBegin(
        {5, MediaKind::file, "huge.bin", "application/octet-stream", 1ULL << 40, std::string(64, '0'), MediaInjectMode::auto_}));
    const auto refused = phone.waitFor<MediaAckPayload>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, MediaAckStatus::failed);
    EXPECT_FALSE(refused->savedPath);

    phone.send(FennowMessage::mediaBegin(
        {6, MediaKind::file, "part.bin", "application/octet-stream", 8192, std::string(64, '0'), MediaInjectMode::auto_}));
    // Half of the announced 8192 bytes and no end, so the transfer is open when the channel
    // closes. The hash in the begin is filler that is never compared.
    phone.send(FennowMessage::mediaChunk(6, Bytes(4096, 9)), 6);
    phone.send(FennowMessage::heartbeat({1, TransportMode::lan}));
    ASSERT_TRUE(phone.waitFor<HeartbeatPayload>());
    EXPECT_EQ(filesUnderCache(), 1u);
    phone.channel->close();
    ASSERT_TRUE(spinUntil([&] { return !coordinator->connectionStatus().isConnected(); }));
    // Waited for apart from the status, since the status may change before the file is gone.
    ASSERT_TRUE(spinUntil([&] { return filesUnderCache() == 0; }));
}

TEST_F(CoordinatorMediaTest, AFileNotReceivedComesWithAReasonAndWhetherToSendItAgain) {
    // Fit only for begins that are refused at once. An accepted begin gets no acknowledgement, and
    // nextOutcome would wait for one until it gives up.
    const auto begin = [&](std::uint32_t id, std::uint64_t size) {
        phone.send(FennowMessage::mediaBegin({id, MediaKind::file, "x.bin", "application/octet-stream", size,
                                              std::string(64, '0'), MediaInjectMode::auto_}));
        return nextOutcome();
    };
    struct Case {
        const char* what;
        // Runs the whole failing transfer and returns its outcome. The cases run one after another
        // on the same session, so each must take its own replies off the queue.
        std::function<Outcome()> send;
        // True where sending the same file again may work, false where it cannot until something
        // on the computer changes.
        bool recoverable;
        // A piece of the message that tells this reason from the others.
        const char* says;
    };
    const std::vector<Case> cases = {
        {"larger than the cache limit", [&] { return begin(1, 1ULL << 40); }, false, "larger than"},
        {"larger than the free disk space",
         [&] {
             // The cache limit has to be out of the way for the disk check to be what refuses.
             // 1e12 GB is about 1.07e21 bytes, well above the announced 1ULL << 60, which is about
             // 1.15e18.
             coordinator->preferences()->setCacheMaxGB(1e12);
             auto outcome = begin(2, 1ULL << 60);
             // Lowered again for the cases that follow. By now begin has waited for the answer, so
             // the refusal was judged under the high limit.
             coordinator->preferences()->setCacheMaxGB(2);
             return outcome;
         },
         false, "free"},
        {"damaged on the way",
         [&] {
             // The data and the hash in the end message agree with each other; the begin announced
             // the hash of other bytes. What was announced first must win, or this file would be
             // accepted.
             const Bytes data(100, 1);
             phone.send(FennowMessage::mediaBegin({3, MediaKind::file, "x.bin", "application/octet-stream", 100,
                                                   MediaTransferAssembler::sha256Hex(Bytes(100, 2)),
                                                   MediaInjectMode::auto_}));
             phone.send(FennowMessage::mediaChunk(3, data), 3);
             phone.send(FennowMessage::mediaEnd({3, 1, MediaTransferAssembler::sha256Hex(data)}));
             return nextOutcome();
         },
         true, "again"},
        {"more data than announced",
         [&] {
             phone.send(FennowMessage::mediaBegin({4, MediaKind::file, "x.bin", "application/octet-stream", 10,
                                                   std::string(64, '0'), MediaInjectMode::auto_}));
             // Eleven bytes for an announced ten. No end is sent, so the answer has to come from
             // the chunk itself.
             phone.send(FennowMessage::mediaChunk(4, Bytes(11, 1)), 4);
             return nextOutcome();
         },
         true, "again"},
        {"the cache cannot be written",
         [&] {
             // Where today's folder of the cache should be, a file: the file cannot be created.
             const auto root = folder.path / "cache" / "media";
             // The day may change between this line and the write. Half an hour before midnight
             // the two times give two folders and both are blocked; at noon they give the same
             // one, which is simply replaced. This case stands last because it leaves the day's
             // folder unusable.
             for (const auto day : {std::chrono::system_clock::now(), std::chrono::system_clock::now() + 1h}) {
                 std::filesystem::remove_all(root / MediaCacheManager::dayString(day));
                 std::ofstream(root / MediaCacheManager::dayString(day)) << "in the way";
             }
             return begin(5, 100);
         },
         true, "could not save"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = c.send();
        // Leaves the test and not just this case: with an acknowledgement missing, the later cases
        // could read each other's replies.
        ASSERT_TRUE(outcome.ack);
        EXPECT_EQ(outcome.ack->status, MediaAckStatus::failed);
        ASSERT_TRUE(outcome.error) << "a bare failed acknowledgement";
        EXPECT_EQ(outcome.error->code, FennowErrorCode::transferFailed);
        EXPECT_EQ(outcome.error->recoverable, c.recoverable) << outcome.error->message;
        EXPECT_NE(outcome.error->message.find(c.says), std::string::npos) << outcome.error->message;
    }
}

TEST_F(CoordinatorMediaTest, StopDeletesThePartialFileOfATransferUnderWay) {
    beginByHand(9);
    ASSERT_EQ(filesUnderCache(), 1u) << "the partial file";
    coordinator->stop();
    // Checked without waiting: the file has to be gone when stop returns, as the process may end
    // right after it.
    EXPECT_EQ(filesUnderCache(), 0u) << "a partial file outlived the stop";
}

TEST_F(CoordinatorMediaTest, OpenTransfersAreCappedAndTheirAnnouncedSizesCount) {
    const auto begin = [&](std::uint32_t id, std::uint64_t size) {
        // Sends and does not wait, so several begins can be on their way before refusedBeforeEcho
        // asks which were refused.
        phone.send(FennowMessage::mediaBegin(
            {id, MediaKind::file, "open.bin", "application/octet-stream", size, std::string(64, '0'), MediaInjectMode::auto_}));
    };
    // Acknowledgements that arrive before the heartbeat's echo, by transfer id.
    // Each refusal comes after its reason: these are all "send it again a little later".
    const auto refusedBeforeEcho = [&] {
        // Messages are handled in order, so the echo comes after every begin sent before it was
        // judged. That makes silence meaningful: a begin with no acknowledgement by then was
        // accepted.
        phone.send(FennowMessage::heartbeat({1, TransportMode::lan}));
        std::vector<std::uint32_t> refused;
        std::optional<ErrorPayload> reason;
        for (;;) {
            const auto m = nextWithin(phone.incoming);
            if (!m || m->is<HeartbeatPayload>()) return refused;
            if (const auto* error = m->getIf<ErrorPayload>()) reason = *error;
            if (const auto* ack = m->getIf<MediaAckPayload>()) {
                EXPECT_EQ(ack->status, MediaAckStatus::failed);
                EXPECT_TRUE(reason && reason->recoverable);
                if (reason) {
                    EXPECT_NE(reason->message.find("a minute"), std::string::npos) << reason->message;
                }
                // Cleared so that the next refusal needs a reason of its own and cannot pass on
                // this one.
                reason.reset();
                refused.push_back(ack->transferID);
            }
        }
    };
    // The limit is 0.25 GiB: two open transfers of 100 MiB fit, a third one does not, though each
    // alone would.
    coordinator->preferences()->setCacheMaxGB(0.25);
    begin(1, 100ULL << 20);
    begin(2, 100ULL << 20);
    begin(3, 100ULL << 20);
    EXPECT_EQ(refusedBeforeEcho(), std::vector<std::uint32_t>{3});
    // With 1 at 100 MiB and 2 now at 150, the sum is 250 of 256 MiB. If the old 100 MiB of 2 still
    // counted, it would be 350 and this begin would be refused.
    begin(2, 150ULL << 20);  // replaces 2: only its new size counts
    EXPECT_EQ(refusedBeforeEcho(), std::vector<std::uint32_t>{});

    // Eight may be open at once; a ninth is refused, a begin that replaces an open one is not.
    for (std::uint32_t id = 10; id < 16; ++id) begin(id, 10);
    // Transfers 1 and 2 are still open and 10 to 15 bring the count to eight, so this is the
    // ninth.
    begin(16, 10);
    begin(10, 10);
    EXPECT_EQ(refusedBeforeEcho(), std::vector<std::uint32_t>{16});
    // One file for each open transfer, though no chunk was sent: the begin creates it, a refused
    // begin leaves none, and a replaced transfer does not leave a second.
    EXPECT_EQ(filesUnderCache(), 8u);
}

TEST_F(CoordinatorMediaTest, TheCacheKeepsToItsSizeLimitAfterEachFileAndPinnedFilesStay) {
    // The preference is a fraction of 1024^3 bytes, so the division gives a limit small enough for
    // a test.
    coordinator->preferences()->setCacheMaxGB(25'000.0 / 1073741824.0);  // 25,000 bytes
    std::vector<std::string> saved;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        if (id == 3) {
            // The oldest is pinned: the one after it goes when the third file passes the limit.
            coordinator->togglePin(QString::fromStdString(coordinator->recentMedia().back().id));
            ASSERT_TRUE(spinUntil([&] { return coordinator->recentMedia().back().isPinned; }));
        }
        clockOffset = clockOffset.load() + std::chrono::minutes(10);  // each file is older than the sweep's grace by the next
        const auto ack = receive(10'000, id);
        ASSERT_TRUE(ack && ack->savedPath);
        saved.push_back(*ack->savedPath);
    }
    // The three files make 30,000 bytes against 25,000. File 1 is pinned and file 3 is new, so
    // file 2 goes, which leaves 20,000.
    EXPECT_TRUE(spinUntil([&] { return !std::filesystem::exists(saved[1]); })) << "the cache passed its limit";
    EXPECT_TRUE(std::filesystem::exists(saved[0])) << "a pinned file was evicted";
    EXPECT_TRUE(std::filesystem::exists(saved[2])) << "the file just received was evicted";
    EXPECT_TRUE(spinUntil([&] { return coordinator->recentMedia().size() == 2; }));
}

TEST_F(CoordinatorMediaTest, AFileReceivedWhilePinnedFilesFillTheCacheIsKeptOrRefusedWithAReason) {
    // 25,000 bytes of cache; a pinned file of 15,000 and an older unpinned one of 4,000.
    coordinator->preferences()->setCacheMaxGB(25'000.0 / 1073741824.0);
    const auto pinned = receive(15'000, 1);
    ASSERT_TRUE(pinned && pinned->savedPath);
    coordinator->togglePin(QString::fromStdString(coordinator->recentMedia().front().id));
    ASSERT_TRUE(spinUntil([&] { return coordinator->recentMedia().front().isPinned; }));
    // Moves the clock and not real time, so that the files differ in age. After the second step
    // the pinned file is twenty minutes old, the 4,000 bytes are ten minutes old and the 5,000 are
    // new. Together they are 24,000 bytes, still within the limit.
    clockOffset = clockOffset.load() + std::chrono::minutes(10);
    const auto older = receive(4'000, 2);
    ASSERT_TRUE(older && older->savedPath);
    clockOffset = clockOffset.load() + std::chrono::minutes(10);
    const auto recent = receive(5'000, 3);
    ASSERT_TRUE(recent && recent->savedPath);

    // 12,000 bytes cannot fit beside the 15,000 pinned: refused up front, with a reason, nothing kept
    // (it was acknowledged as received and deleted in the same step).
    const auto refused = receiveWithError(12'000, 4);
    // 15,000 pinned and 12,000 new make 27,000, over the limit even if each unpinned file were
    // evicted.
    ASSERT_TRUE(refused.ack);
    EXPECT_EQ(refused.ack->status, MediaAckStatus::failed);
    EXPECT_FALSE(refused.ack->savedPath);
    ASSERT_TRUE(refused.error) << "no reason came with the refusal";
    EXPECT_EQ(refused.error->code, FennowErrorCode::transferFailed);
    EXPECT_FALSE(refused.error->recoverable) << "sending it again cannot help until the user makes room";
    EXPECT_NE(refused.error->message.find("pinned"), std::string::npos) << refused.error->message;

    // 6,000 bytes fit beside the pinned file. The total passes the limit: the older unpinned file
    // goes; the one received five seconds ago and the new one stay, though the total is still over.
    const auto kept = receive(6'000, 5);
    // 24,000 and 6,000 make 30,000. Evicting the older 4,000 leaves 26,000, still 1,000 over, yet
    // nothing else may go.
    ASSERT_TRUE(kept && kept->savedPath);
    EXPECT_NE(kept->status, MediaAckStatus::failed);
    ASSERT_TRUE(spinUntil([&] { return !std::filesystem::exists(*older->savedPath); })) << "nothing was evicted";
    // Time for a wrong second eviction to happen; without it the checks below could pass too
    // early.
    spinFor(100ms);
    EXPECT_TRUE(std::filesystem::exists(*kept->savedPath)) << "the file just acknowledged was deleted";
    EXPECT_TRUE(std::filesystem::exists(*recent->savedPath)) << "a file received moments ago was deleted";
    EXPECT_TRUE(std::filesystem::exists(*pinned->savedPath));
    EXPECT_TRUE(spinUntil([&] { return coordinator->recentMedia().size() == 3; }));
}

TEST_F(CoordinatorMediaTest, SecureInputMissingTrustAndNoPlaceToPasteAreReportedAsSuch) {
    // Missing trust stops the paste but not the transfer: the phone is told the file was received,
    // and the user sees the reason in the banner on the computer.
    injector->mediaResult = SmartInjectionResult::needsAccessibility();
    stream(makeFile("c.png", 2000), 3, MediaInjectMode::auto_);
    const auto received = phone.waitFor<MediaAckPayload>();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->status, MediaAckStatus::received);
    EXPECT_FALSE(coordinator->statusBannerMessage().isEmpty());

    // Nowhere to paste it (a headless desktop): the file is cached all the same, so it was received.
    injector->mediaResult = SmartInjectionResult::failed();
    stream(makeFile("e.png", 2000), 5, MediaInjectMode::auto_);
    const auto unplaced = phone.waitFor<MediaAckPayload>();
    ASSERT_TRUE(unplaced);
    EXPECT_EQ(unplaced->status, MediaAckStatus::received);
    EXPECT_EQ(unplaced->injectAction, MediaInjectAction::none);
    ASSERT_TRUE(unplaced->savedPath);
    EXPECT_TRUE(std::filesystem::is_regular_file(*unplaced->savedPath));

    // Set last, because from here on transfers are refused. The begin is answered by itself, so no
    // file data is taken while secure input is on.
    system->secureInputEnabled = true;
    phone.send(FennowMessage::mediaBegin(
        {4, MediaKind::file, "d.bin", "x", 10, std::string(64, '0'), MediaInjectMode::auto_}));
    const auto blocked = phone.waitFor<MediaAckPayload>();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->status, MediaAckStatus::blockedSecureInput);
    EXPECT_EQ(blocked->injectAction, MediaInjectAction::none);
}

TEST_F(CoordinatorMediaTest, APasteWaitsUntilTheTargetReadTheOneBefore) {
    // Clipboard text and a file right after it: the file's clipboard write must wait until the text
    // was read, or the target pastes the file twice.
    system->accessibilityTrusted = true;
    injector->clipboardResult = SmartInjectionResult::pasted();
    injector->mediaResult = SmartInjectionResult::pasted();
    injector->pollsUntilFetched = 5;
    phone.send(FennowMessage::clipboardPush({ClipboardContentType::text, std::string("first")}));
    phone.send(FennowMessage::clipboardPush({ClipboardContentType::text, std::string("second")}));
    stream(makeFile("after.png", 3000), 7, MediaInjectMode::auto_);
    const auto ack = phone.waitFor<MediaAckPayload>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, MediaAckStatus::injected);
    // The file was sent last and has been acknowledged, so both clipboard texts were handled by
    // now and the counts can be read without waiting.
    ASSERT_EQ(injector->clipboardCalls.size(), 2u);
    EXPECT_EQ(injector->clipboardCalls[1].payload.text, std::optional<std::string>("second"));
    EXPECT_EQ(injector->mediaCalls.size(), 1u);
    // The point of the test. The counts above just show that waiting lost none of the three.
    EXPECT_EQ(injector->injectedBeforeFetch, 0);
}

// A small read-ahead, so a file of a few MiB is many times what the coordinator reads ahead.
class CoordinatorLargeMediaTest : public CoordinatorMediaTest {
protected:
    // The limits are read when the coordinator is set up, so they have to be in place before the
    // base SetUp brings it up.
    void SetUp() override {
        maxPendingPeerMessages = 16;
        readAheadMessages = 16;
        CoordinatorMediaTest::SetUp();
    }
};

TEST_F(CoordinatorLargeMediaTest, AFileSentFasterThanItIsHandledIsSlowedDownNotCutOff) {
    // The coordinator is held up first (the clipboard text's target reads it late), then a file of
    // 1,280 chunks arrives as fast as the phone can send it.
    system->accessibilityTrusted = true;
    injector->clipboardResult = SmartInjectionResult::pasted();
    injector->mediaResult = SmartInjectionResult::pasted();
    injector->pollsUntilFetched = 30;
    phone.send(FennowMessage::clipboardPush({ClipboardContentType::text, std::string("first")}));
    phone.send(FennowMessage::clipboardPush({ClipboardContentType::text, std::string("second")}));
    // 1280 * 4096 is 5 MiB, 80 times the 16 messages that may wait. If the coordinator dropped or
    // closed at the limit and did not slow the sender, this file could not arrive.
    const auto file = makeFile("large.bin", 1280 * 4096);
    stream(file, 12, MediaInjectMode::auto_);
    // Longer than the usual wait, since the held-up clipboard text comes first and the whole file
    // has to pass through the small window.
    const auto ack = phone.waitFor<MediaAckPayload>(15s);
    ASSERT_TRUE(ack) << "the session was closed under the phone";
    EXPECT_EQ(ack->status, MediaAckStatus::injected);
    ASSERT_TRUE(ack->savedPath);
    EXPECT_EQ(MediaTransferAssembler::sha256Hex(std::filesystem::path(*ack->savedPath), 1 << 16),
              MediaTransferAssembler::sha256Hex(file, 1 << 16));
    EXPECT_TRUE(coordinator->connectionStatus().isConnected());
}

// A short idle limit for transfers, so sends the phone gave up on are closed within the test.
class CoordinatorIdleTransferTest : public CoordinatorMediaTest {
protected:
    void SetUp() override {
        // Set before the base SetUp for the same reason. It also bounds the test below, whose
        // second part has to finish within it.
        transferIdleLimit = 1000ms;
        CoordinatorMediaTest::SetUp();
    }
};

TEST_F(CoordinatorIdleTransferTest, SendsThePhoneGaveUpOnGiveBackTheirSlotsAndSizes) {
    // Eight sends cancelled on the phone (a begin and a chunk, then nothing), the first one large:
    // together they hold every slot, and the large one most of the cache's limit.
    coordinator->preferences()->setCacheMaxGB(0.25);
    // All eight are accepted: 200 MiB and seven times 8192 bytes stay under 256 MiB, and eight is
    // the most that may be open.
    for (std::uint32_t id = 1; id <= 8; ++id) {
        phone.send(FennowMessage::mediaBegin({id, MediaKind::file, "gone.bin", "application/octet-stream",
                                              id == 1 ? 200ULL << 20 : 8192, std::string(64, '0'),
                                              MediaInjectMode::auto_}));
        phone.send(FennowMessage::mediaChunk(id, Bytes(4096, 1)), id);
    }
    // Each is closed in the end, with a reason the phone can show and "send it again".
    std::set<std::uint32_t> closed;
    // A set, because the order in which they are closed is not fixed. If the replies stop, the
    // ASSERT inside ends the loop, which would otherwise not end.
    while (closed.size() < 8) {
        const auto outcome = nextOutcome();
        ASSERT_TRUE(outcome.ack && outcome.error);
        EXPECT_EQ(outcome.ack->status, MediaAckStatus::failed);
        EXPECT_TRUE(outcome.error->recoverable) << outcome.error->message;
        EXPECT_NE(outcome.error->message.find("stopped waiting"), std::string::npos) << outcome.error->message;
        closed.insert(outcome.ack->transferID);
    }
    ASSERT_TRUE(spinUntil([&] { return filesUnderCache() == 0; }, 30s)) << "abandoned transfers kept their files";

    // A begin of 100 MiB fits again, and a file arrives.
    phone.send(FennowMessage::mediaBegin({20, MediaKind::file, "big.bin", "application/octet-stream", 100ULL << 20,
                                          std::string(64, '0'), MediaInjectMode::auto_}));
    // Transfer 20 above shows that the size came back: beside the 200 MiB it would make 300 of
    // 256. This second transfer needs a free slot as well.
    stream(makeFile("later.png", 10'000), 21, MediaInjectMode::auto_);
    std::optional<MediaAckPayload> ack;
    // Transfer 20 gets no data, so it has nothing to acknowledge unless it is refused or idles
    // out. The file has to arrive within the one second before that.
    while ((ack = phone.waitFor<MediaAckPayload>()) && ack->transferID != 21) {
        EXPECT_NE(ack->transferID, 20u) << "the 100 MiB begin was refused";
    }
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->status, MediaAckStatus::received);
}

TEST_F(CoordinatorMediaTest, ClipboardPushesReachTheInjector) {
    injector->clipboardResult = SmartInjectionResult::pasted();
    coordinator->preferences()->setRestoreClipboardAfterPaste(true);
    phone.send(FennowMessage::clipboardPush({ClipboardContentType::text, std::string("copied")}));
    // A push that works is not acknowledged, so the test watches the injector's calls and not the
    // phone's queue.
    ASSERT_TRUE(spinUntil([&] { return injector->clipboardCalls.size() == 1; }));
    EXPECT_EQ(injector->clipboardCalls[0].payload.text, std::optional<std::string>("copied"));
    EXPECT_TRUE(injector->clipboardCalls[0].restoreClipboardAfterPaste);

    injector->clipboardResult = SmartInjectionResult::blockedSecureInput();
    phone.send(FennowMessage::clipboardPush({ClipboardContentType::text, std::string("secret")}));
    const auto error = phone.waitFor<ErrorPayload>();
    ASSERT_TRUE(error);
    // A blocked push is answered with an error whose code names the cause.
    EXPECT_EQ(error->code, FennowErrorCode::secureInput);
}

}  // namespace
}  // namespace fennow::test

/*
 * Exercises the receiving side of a media transfer: hashing, writing chunks to disk, verifying the
 * result and cleaning the name a peer supplies. An assembler test builds a begin payload from
 * known bytes, lets the constructor create the file, appends chunks and finalizes with an end
 * payload, then looks at both the returned path or error and what is left on disk. Inner scopes
 * matter in these tests, because destroying the assembler is itself a step that may delete the
 * file. The digest tests pin the hash that the later tests use to compute their expected values.
 * The name tests run a table and then random bytes through sanitizeFilename.
 */
#include "FennowProtocol/MediaTransferAssembler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace fennow {
namespace {

namespace fs = std::filesystem;

// The published SHA-256 values of no bytes and of "abc". They tie the hash to the standard; the
// other comparisons only set one call of sha256Hex against another.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The string_view ends before the terminating NUL of a literal, so "abc" gives exactly 3 bytes.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened reads as empty, so comparing the result with non-empty content also
// proves that the file exists.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The cast to unsigned char is required: std::toupper is undefined for a negative char value.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Owns one fresh folder for its lifetime and removes it with everything inside, so files a test
// leaves behind do not reach the next one.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "fennow-media-XXXXXX").string();
        // mkdtemp creates the folder and overwrites the six X characters in the buffer, so the
        // string must be writable and path_ may be set only afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing, which
        // from a destructor would end the process.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder of its
// own.
class AssemblerTest : public ::testing::Test {
protected:
    // A begin payload announcing `content` as transfer 7.
    static MediaBeginPayload beginFor(const Bytes& content, std::uint32_t id = 7) {
        // Size and digest are both derived from content, so the payload is consistent as it
        // stands. A test that wants a failure changes one field or sends other bytes.
        return MediaBeginPayload{id, MediaKind::image, "photo.jpg", "image/jpeg", content.size(),
                                 MediaTransferAssembler::sha256Hex(content), MediaInjectMode::auto_};
    }
    // The default name lies in a "day" folder that does not exist yet, so the assembler has to
    // create it. Calling this again with the same name gives the same path.
    fs::path dest(const std::string& name = "day/abcd0123_photo.jpg") const { return dir.path() / name; }

    TempDir dir;
};

// MARK: - Digests

TEST(MediaDigest, KnownVectorsAndFileFormAgree) {
    EXPECT_EQ(MediaTransferAssembler::sha256Hex(Bytes{}), kEmptyDigest);
    EXPECT_EQ(MediaTransferAssembler::sha256Hex(bytesOf("abc")), kAbcDigest);

    TempDir dir;
    Bytes content(10'000);
    // The product is cut to one byte, giving 7, 38, 69 and so on; as 31 is odd, all 256 values
    // occur before the pattern repeats.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const fs::path file = dir.path() / "f.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    // The sizes cover one byte at a time, an exact divisor of the 10,000 bytes, a size with a
    // short last read (4096 twice, then 1808), the whole file at once and a buffer larger than the
    // file.
    for (std::int64_t chunk : {1, 1000, 4096, 10'000, 1'000'000}) {
        EXPECT_EQ(MediaTransferAssembler::sha256Hex(file, chunk), MediaTransferAssembler::sha256Hex(content)) << chunk;
    }
    std::ofstream(dir.path() / "empty.bin");
    EXPECT_EQ(MediaTransferAssembler::sha256Hex(dir.path() / "empty.bin", 64), kEmptyDigest);
}

TEST(MediaDigest, FileErrorsAreThrown) {
    TempDir dir;
    try {
        MediaTransferAssembler::sha256Hex(dir.path() / "missing", 1024);
        // Reached only if the call above did not throw; without it a missing error would pass
        // unnoticed.
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_THROW(MediaTransferAssembler::sha256Hex(dir.path(), 1024), std::system_error);  // a folder: EISDIR
    // Both arguments are bad here. Getting invalid_argument rather than system_error shows that
    // the chunk size is rejected before the missing file is reported.
    EXPECT_THROW(MediaTransferAssembler::sha256Hex(dir.path() / "missing", 0), std::invalid_argument);
}

// MARK: - Assembling

TEST_F(AssemblerTest, WritesAndVerifiesAFileInChunks) {
    const Bytes content = bytesOf("hello, media transfer");
    MediaTransferAssembler assembler(beginFor(content), dest());
    // No chunk has been sent yet, so the constructor has already made both folder and file: 0700
    // for the folder and 0600 for the file. The mask drops the set-id and sticky bits, which are
    // not part of the comparison.
    EXPECT_EQ(fs::status(dest().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dest()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The 21 bytes arrive as 5, 0 and 16.
    assembler.appendChunk(7, ByteView(content).subspan(0, 5));
    assembler.appendChunk(7, ByteView{});  // an empty chunk counts
    assembler.appendChunk(7, ByteView(content).subspan(5));
    EXPECT_EQ(assembler.receivedBytes(), content.size());
    EXPECT_EQ(assembler.receivedChunks(), 3u);

    // Upper-case hexadecimal from the peer is accepted.
    const fs::path result = assembler.finalize(MediaEndPayload{7, 3, upper(MediaTransferAssembler::sha256Hex(content))});
    EXPECT_EQ(result, dest());
    EXPECT_EQ(readFile(result), content);
}

TEST_F(AssemblerTest, EmptyTransferGivesAnEmptyFile) {
    {
        MediaTransferAssembler assembler(beginFor(Bytes{}), dest());
        // Zero chunks is a valid count when zero bytes were announced; the digest must still be
        // that of empty input.
        EXPECT_EQ(assembler.finalize(MediaEndPayload{7, 0, kEmptyDigest}), dest());
    }
    // The assembler has been destroyed by now, so this tells a verified file from an unfinished
    // one, which the destructor deletes. ASSERT stops here because file_size throws on a missing
    // file.
    ASSERT_TRUE(fs::exists(dest())) << "a verified file outlives its assembler";
    EXPECT_EQ(fs::file_size(dest()), 0u);
}

// The id is checked before the chunk has any effect: the content itself would have fitted, yet
// both counters and the file stay at zero.
TEST_F(AssemblerTest, ChunkForAnotherTransferIsRefusedAndNotCounted) {
    const Bytes content = bytesOf("abc");
    MediaTransferAssembler assembler(beginFor(content), dest());
    try {
        assembler.appendChunk(8, content);
        FAIL() << "no error";
    } catch (const MediaTransferError& e) {
        // The error carries the id of this transfer first and the id that arrived second.
        EXPECT_EQ(e, MediaTransferError::transferMismatch(7, 8));
        EXPECT_EQ(e.errorCase(), MediaTransferError::Case::transferMismatch);
    }
    EXPECT_EQ(assembler.receivedBytes(), 0u);
    EXPECT_EQ(assembler.receivedChunks(), 0u);
    EXPECT_EQ(fs::file_size(dest()), 0u);
}

TEST_F(AssemblerTest, OverflowIsRefusedBeforeAnyByteIsWritten) {
    const Bytes content = bytesOf("0123456789");
    MediaTransferAssembler assembler(beginFor(content), dest());
    assembler.appendChunk(7, content);  // exactly reaches totalBytes
    try {
        assembler.appendChunk(7, bytesOf("xyz"));
        FAIL() << "no error";
    } catch (const MediaTransferError& e) {
        // The values are the announced total and the total the chunk would have led to: 10 + 3 =
        // 13. The chunk is refused whole, not cut to fit.
        EXPECT_EQ(e, MediaTransferError::byteCountOverflow(10, 13));
    }
    EXPECT_EQ(fs::file_size(dest()), 10u);
    EXPECT_EQ(assembler.receivedChunks(), 1u);

    // A first chunk that alone exceeds a lying size never reaches the disk either.
    MediaTransferAssembler small(beginFor(bytesOf("ab"), 9), dest("other.bin"));
    // Ten bytes against an announced two. The second assembler has its own id and path, so the
    // first one, still alive, does not interfere.
    EXPECT_THROW(small.appendChunk(9, content), MediaTransferError);
    EXPECT_EQ(fs::file_size(dest("other.bin")), 0u);
}

// Every failed proof after the close: the error with its values, and the file is gone at once.
TEST_F(AssemblerTest, FailedProofsDeleteTheFile) {
    const Bytes content = bytesOf("payload bytes");
    const std::string digest = MediaTransferAssembler::sha256Hex(content);
    const std::string otherDigest = MediaTransferAssembler::sha256Hex(bytesOf("other"));

    // One row per proof. sent goes through appendChunk, begin through the constructor, and the
    // last two inputs form the end payload.
    struct Case {
        const char* name;
        Bytes sent;
        MediaBeginPayload begin;
        std::uint32_t endChunks;
        std::string endDigest;
        MediaTransferError expected;
    };
    MediaBeginPayload wrongBeginDigest = beginFor(content);
    // The expected error holds this digest in lower case, so the announced digest is folded to
    // lower case before it is compared and reported.
    wrongBeginDigest.sha256 = upper(otherDigest);
    // In the "short" row the digest would be wrong as well, yet the byte count is reported, so
    // that proof comes first. The digest error carries the announced and the computed digest, not
    // the one from the end payload. That is why "end digest" and "blank digest" expect the same
    // value twice: equal values mean the end payload disagreed. The leading blank is not trimmed
    // away.
    const Case cases[] = {
        {"short", bytesOf("payload"), beginFor(content), 1, digest, MediaTransferError::byteCountMismatch(13, 7)},
        {"chunk count", content, beginFor(content), 2, digest, MediaTransferError::chunkCountMismatch(2, 1)},
        {"end digest", content, beginFor(content), 1, otherDigest, MediaTransferError::digestMismatch(digest, digest)},
        {"begin digest", content, wrongBeginDigest, 1, digest, MediaTransferError::digestMismatch(otherDigest, digest)},
        {"blank digest", content, beginFor(content), 1, " " + digest, MediaTransferError::digestMismatch(digest, digest)},
        {"wrong bytes", bytesOf("payload bytez"), beginFor(content), 1, digest,
         MediaTransferError::digestMismatch(digest, MediaTransferAssembler::sha256Hex(bytesOf("payload bytez")))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dest(std::string("t/") + c.name);
        MediaTransferAssembler assembler(c.begin, path);
        // No row sends more than the 13 announced bytes, so the append succeeds and the fault
        // surfaces in finalize.
        assembler.appendChunk(7, c.sent);
        try {
            assembler.finalize(MediaEndPayload{7, c.endChunks, c.endDigest});
            // ADD_FAILURE, unlike FAIL, does not return from the test, so the remaining rows still
            // run.
            ADD_FAILURE() << "no error";
        } catch (const MediaTransferError& e) {
            EXPECT_EQ(e, c.expected);
        }
        // The assembler is still in scope, so it was finalize that deleted the file, not the
        // destructor.
        EXPECT_FALSE(fs::exists(path));
        // A repeat, even with the payload that would have matched, never hands out the deleted file.
        EXPECT_THROW(assembler.finalize(MediaEndPayload{7, 1, digest}), std::system_error);
        EXPECT_FALSE(fs::exists(path));
    }
}

// The descriptor this process has open on `path`, or -1.
int openDescriptorOf(const fs::path& path) {
    // On Linux each entry here is a symbolic link named after a descriptor number, and its target
    // is the path of the open file. That target is the resolved path, so the path passed in must
    // be absolute and free of links to match.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // If the link cannot be read, read_symlink sets ec and returns an empty path, which
        // matches nothing, and the search moves on.
        if (fs::read_symlink(entry.path(), ec) == path) return std::stoi(entry.path().filename().string());
    }
    return -1;
}

// The payload given to finalize is correct in every field, so the broken descriptor is the one
// thing that can make it fail.
TEST_F(AssemblerTest, FailedCloseIsFinal) {
    const Bytes content = bytesOf("abc");
    MediaTransferAssembler assembler(beginFor(content), dest());
    assembler.appendChunk(7, content);
    // Closed behind the assembler's back, its own close fails (EBADF) as a failing file system's would.
    const int fd = openDescriptorOf(dest());
    ASSERT_GE(fd, 0);
    // Nothing may open a file between this close and finalize: the system hands out the lowest
    // free number, so the assembler would then close a stranger's descriptor and see no error.
    ASSERT_EQ(::close(fd), 0);
    try {
        assembler.finalize(MediaEndPayload{7, 1, kAbcDigest});
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::bad_file_descriptor);
    }
    EXPECT_FALSE(fs::exists(dest()));
    // All bytes did arrive and the payload matches, but after a failed close a repeat must not
    // report success.
    EXPECT_THROW(assembler.finalize(MediaEndPayload{7, 1, kAbcDigest}), std::system_error);
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(AssemblerTest, EndForAnotherTransferKeepsTheFileOpenUntilReleased) {
    const Bytes content = bytesOf("abc");
    {
        MediaTransferAssembler assembler(beginFor(content), dest());
        assembler.appendChunk(7, content);
        try {
            // Only the id is wrong. Unlike a failed proof, this leaves the assembler and its file
            // untouched, because the message belongs to another transfer.
            assembler.finalize(MediaEndPayload{99, 1, kAbcDigest});
            FAIL() << "no error";
        } catch (const MediaTransferError& e) {
            EXPECT_EQ(e, MediaTransferError::transferMismatch(7, 99));
        }
        EXPECT_TRUE(fs::exists(dest()));
        // Still usable: the right end payload verifies the file.
        EXPECT_EQ(assembler.finalize(MediaEndPayload{7, 1, kAbcDigest}), dest());
    }
    EXPECT_EQ(readFile(dest()), content);

    {
        MediaTransferAssembler assembler(beginFor(content), dest("again.bin"));
        assembler.appendChunk(7, content);
        // The same wrong id, but no correct end payload follows, so leaving the scope is what
        // removes the file.
        EXPECT_THROW(assembler.finalize(MediaEndPayload{99, 1, kAbcDigest}), MediaTransferError);
    }
    EXPECT_FALSE(fs::exists(dest("again.bin"))) << "no partial file outlives an unfinished transfer";
}

TEST_F(AssemblerTest, AbandonedTransferLeavesNoFile) {
    {
        // Six bytes are announced and three sent, and finalize is not called at all; cleanup rests
        // on the destructor alone.
        MediaTransferAssembler assembler(beginFor(bytesOf("abcdef")), dest());
        assembler.appendChunk(7, bytesOf("abc"));
        EXPECT_TRUE(fs::exists(dest()));
    }
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(AssemblerTest, WithAPartialFileTheDestinationAppearsOnlyOnceVerified) {
    const Bytes content = bytesOf("written under another name");
    // It lies in the same folder as dest() and so on the same file system, without which neither a
    // rename nor a hard link could publish the file.
    const fs::path partial = dest("day/.partial");
    {
        MediaTransferAssembler assembler(beginFor(content), dest(), partial);
        assembler.appendChunk(7, content);
        EXPECT_TRUE(fs::exists(partial));
        EXPECT_FALSE(fs::exists(dest())) << "a crash now leaves only the partial file";
        EXPECT_EQ(assembler.finalize(MediaEndPayload{7, 1, MediaTransferAssembler::sha256Hex(content)}), dest());
    }
    EXPECT_EQ(readFile(dest()), content);
    EXPECT_FALSE(fs::exists(partial));

    // A failed proof, an abandoned transfer and a destination taken meanwhile each leave nothing
    // behind but what was there before.
    fs::remove(dest());
    {
        MediaTransferAssembler assembler(beginFor(content), dest(), partial);
        assembler.appendChunk(7, content);
        // One chunk was sent and two are claimed, so the count fails although the digest is right.
        EXPECT_THROW(assembler.finalize(MediaEndPayload{7, 2, MediaTransferAssembler::sha256Hex(content)}),
                     MediaTransferError);
    }
    { MediaTransferAssembler(beginFor(content), dest(), partial).appendChunk(7, content); }
    {
        MediaTransferAssembler assembler(beginFor(content), dest(), partial);
        assembler.appendChunk(7, content);
        // The file appears after the constructor has run, so only finalize can notice it. A plain
        // rename would silently replace it on POSIX systems.
        std::ofstream(dest()) << "arrived first";
        try {
            assembler.finalize(MediaEndPayload{7, 1, MediaTransferAssembler::sha256Hex(content)});
            ADD_FAILURE() << "replaced the file at the destination";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::file_exists);
        }
    }
    // Checked after all three scopes have closed, so it covers the failed proof, the abandoned
    // transfer and the occupied destination together.
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(readFile(dest()), bytesOf("arrived first"));
}

TEST_F(AssemblerTest, NeverOpensAnExistingFileOrLink) {
    // No assembler has succeeded in this test, so the folder for the files and links has to be
    // made by hand.
    fs::create_directories(dest().parent_path());
    std::ofstream(dest()) << "keep me";
    const fs::path target = dir.path() / "target.txt";
    std::ofstream(target) << "precious";
    fs::create_symlink(target, dest("day/link.jpg"));
    // A link to nothing is the subtle case: exists() says false for it, and an open that creates
    // without demanding exclusivity would follow the link and create its target.
    fs::create_symlink(dir.path() / "dangling", dest("day/dangling.jpg"));

    for (const fs::path& path : {dest(), dest("day/link.jpg"), dest("day/dangling.jpg")}) {
        try {
            MediaTransferAssembler assembler(beginFor(bytesOf("x")), path);
            ADD_FAILURE() << "opened " << path;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::file_exists) << path;
        }
    }
    // The contents are compared too, because an open that truncates would leave the file present
    // but empty.
    EXPECT_EQ(readFile(dest()), bytesOf("keep me"));
    EXPECT_EQ(readFile(target), bytesOf("precious"));
    EXPECT_FALSE(fs::exists(dir.path() / "dangling"));

    // The folder cannot be made (a file is in the way): the error is thrown.
    std::ofstream(dir.path() / "blocker");
    // The parent of f.bin is a regular file, so no folder can be created there.
    EXPECT_THROW(MediaTransferAssembler(beginFor(bytesOf("x")), dir.path() / "blocker" / "f.bin"), std::system_error);
}

// A failed write must leave the counters as they were, so that the caller can send the same chunk
// again.
TEST_F(AssemblerTest, WriteErrorIsThrownAndNothingCounted) {
    const Bytes content(8192, 0x5A);
    MediaTransferAssembler assembler(beginFor(content), dest());
    assembler.appendChunk(7, ByteView(content).subspan(0, 4096));

    // Limit the file size so the next write fails with EFBIG (SIGXFSZ ignored meanwhile).
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. While it is ignored, the write returns the error
    // instead.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again. At 4096, the size already written, the next write cannot store a single byte.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The error is kept here and checked later, because the limit applies to the whole process and
    // should be lifted before the test framework reports anything. If nothing is thrown, it stays
    // empty and the comparison below fails.
    std::error_code failure;
    try {
        assembler.appendChunk(7, ByteView(content).subspan(4096));
    } catch (const std::system_error& e) {
        failure = e.code();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    EXPECT_EQ(failure, std::errc::file_too_large);
    EXPECT_EQ(assembler.receivedBytes(), 4096u);
    EXPECT_EQ(assembler.receivedChunks(), 1u);

    // The same chunk again lands at the counted offset and the transfer still verifies.
    assembler.appendChunk(7, ByteView(content).subspan(4096));
    // The end payload says 2 chunks although three appends were made: the failed one does not
    // count.
    EXPECT_EQ(assembler.finalize(MediaEndPayload{7, 2, MediaTransferAssembler::sha256Hex(content)}), dest());
    EXPECT_EQ(readFile(dest()), content);
}

// MARK: - File names

TEST(SanitizeFilename, ExamplesFromThePeer) {
    const struct {
        // A std::string can hold a NUL. The "nul\0byte" row passes its length, 8, because a plain
        // literal would be cut after "nul".
        std::string in;
        // Both kinds of slash separate, and the last non-empty component is kept, so "dir/" gives
        // "dir". Pairs of full stops are removed: "a..b" loses its one pair, while "a...b" loses a
        // pair and keeps the third. Each ill-formed byte becomes one U+FFFD. If nothing is left,
        // the fallback is used.
        std::string out;
    } cases[] = {
        {"photo.jpg", "photo.jpg"},
        {"C:\\Users\\me\\report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"...hidden", "hidden"},
        {"x:y.txt", "xy.txt"},
        {"  . ", "attachment.bin"},
        {"", "attachment.bin"},
        {"/", "attachment.bin"},
        {"..", "attachment.bin"},
        {"dir/", "dir"},
        {"a..b", "ab"},
        {"a...b", "a.b"},
        {"\x01tab\tname\x7f.txt", "tabname.txt"},
        {"\u3000 name \u2028\u0085", "name"},
        {".\u0001.", "attachment.bin"},  // ".." appears only after the controls go: still no leading dot
        {std::string("nul\0byte", 8), "nulbyte"},
        {"bad\xff\xfe utf8", "bad\uFFFD\uFFFD utf8"},
        // Bidirectional controls would show "\u202Egnp.exe" as "exe.png"; C1 controls and other
        // invisible format characters go as the C0 ones do. The joiners of emoji sequences stay.
        {"\u202Egnp.exe", "gnp.exe"},
        {"a\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061Cb.txt", "ab.txt"},
        {"c1\u0080\u0085\u009B\u009F.txt", "c1.txt"},
        {"\u200B\uFEFFzero\u00ADwidth\u2060\U000E0041.txt", "zerowidth.txt"},
        {"line\u2028para\u2029.txt", "linepara.txt"},
        {"\u202E.hidden", "hidden"},  // a control in front of a full stop hides nothing either
        {"\U0001F469\u200D\U0001F4BB.png", "\U0001F469\u200D\U0001F4BB.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MediaTransferAssembler::sanitizeFilename(c.in, "attachment.bin"), c.out) << c.in;
    }
    // The fallback comes from the caller; "attachment.bin" is not built in.
    EXPECT_EQ(MediaTransferAssembler::sanitizeFilename("", "fallback"), "fallback");
}

TEST(SanitizeFilename, LongNamesKeepTheirExtension) {
    const auto sanitize = [](const std::string& s) { return MediaTransferAssembler::sanitizeFilename(s, "attachment.bin"); };

    // 200 characters go in; the 5 of ".jpeg" are kept and the stem is cut to 115, making 120.
    EXPECT_EQ(sanitize(std::string(195, 'a') + ".jpeg"), std::string(115, 'a') + ".jpeg");
    // A long extension is cut as well, to 12 characters: 107 + 1 + 12 = 120.
    EXPECT_EQ(sanitize(std::string(109, 'b') + "." + std::string(20, 'e')), std::string(107, 'b') + "." + std::string(12, 'e'));
    const std::string exactly120 = std::string(116, 'c') + ".txt";
    EXPECT_EQ(sanitize(exactly120), exactly120);
    EXPECT_EQ(sanitize(std::string(130, 'd')), std::string(120, 'd'));
    EXPECT_EQ(sanitize(std::string(125, 'f') + "."), std::string(120, 'f'));  // empty extension: no suffix

    // Characters, not code points: 60 decomposed "é" (e + U+0301) plus ".txt" are 124 code points
    // but 64 characters, and stay whole.
    std::string accented;
    for (int i = 0; i < 60; ++i) accented += "e\u0301";
    // 180 bytes plus 4 also stay below the byte limit, so neither rule shortens this name.
    EXPECT_EQ(sanitize(accented + ".txt"), accented + ".txt");

    // Characters, not bytes, set the 120 limit; bytes then shorten further to fit a Linux name.
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "\u6587";  // 3 bytes each
    const std::string fitted = sanitize(cjk + ".png");
    EXPECT_LE(fitted.size(), MediaTransferAssembler::maxFilenameBytes);
    // The 104 characters pass the first rule, but they take 304 bytes. 80 ideographs and the
    // extension take 244; an 81st would not fit. The cut falls between characters, not inside one.
    EXPECT_EQ(fitted, cjk.substr(0, 3 * 80) + ".png");
    // 240 "é" of 3 bytes: the 120-character rule keeps 116, the byte limit then 80 (240 + 4 bytes).
    const std::string fourTimes = accented + accented + accented + accented;
    EXPECT_EQ(sanitize(fourTimes + ".txt"), fourTimes.substr(0, 3 * 80) + ".txt");

    // One enormous character still yields a bounded, valid name.
    std::string huge = "a";
    // The letter and its 400 combining marks form one character of 801 bytes, so cutting at
    // character boundaries alone could not shorten it.
    for (int i = 0; i < 400; ++i) huge += "\u0301";
    const std::string cut = sanitize(huge + ".txt");
    EXPECT_LE(cut.size(), MediaTransferAssembler::maxFilenameBytes);
    EXPECT_EQ(cut.substr(0, 1), "a");
}

// A strict decoder kept separate from the code under test, so an error there cannot hide itself
// here. The lead byte gives the length and the first bits of the code point.
bool isValidUTF8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (b < 0x80) { len = 1; cp = b; }
        else if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
        else return false;
        // A sequence cut off by the end of the string is invalid; this also keeps the loop below
        // inside the string.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E6 96 87 gives 0x6, then 0x196, then 0x6587.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Indexed by length: the smallest code point that needs that many bytes. C0 AF decodes to
        // 0x2F, below 0x80, and is rejected as overlong. ED A0 80 decodes to 0xD800 and falls to
        // the surrogate check.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Property: whatever bytes arrive, the result is one safe, valid, bounded path component.
TEST(SanitizeFilename, RandomBytesAlwaysGiveOneSafeComponent) {
    // The seed is fixed and the draws are reduced with %, not with a library distribution whose
    // results may differ between implementations, so each run tests the same inputs.
    std::mt19937 rng(20261217);
    // The NUL is built by count because the literal "\0" would become an empty string.
    const std::string pieces[] = {"/", "\\", ".", "..", ":", std::string(1, '\0'), "\x01", "\x7f", " ", "\t", "\n",
                                  "\u3000", "\u0085", "\u0301", "\u6587", "\U0001F600", "\xff", "\xc0\xaf", "\xed\xa0\x80",
                                  "\u202E", "\u2066", "\u200F", "\u0085", "\u009B", "\u00AD", "\u200D",
                                  "a", "Z", "9", "-", "~"};
    // The folder need not exist; the path is handled as text only.
    const fs::path folder = "/cache/media/2026-12-17";
    for (int round = 0; round < 20'000; ++round) {
        std::string input;
        // From 0 to 299 pieces, so empty input can occur too.
        const int parts = static_cast<int>(rng() % 300);
        for (int i = 0; i < parts; ++i) {
            if (rng() % 4 == 0) {
                input.push_back(static_cast<char>(rng() & 0xFF));  // any byte at all
            } else {
                input += pieces[rng() % std::size(pieces)];
            }
        }
        const std::string out = MediaTransferAssembler::sanitizeFilename(input, "attachment.bin");
        // Attaches the input in printable form to any failure below.
        SCOPED_TRACE(::testing::PrintToString(input));
        ASSERT_FALSE(out.empty());
        ASSERT_TRUE(isValidUTF8(out));
        ASSERT_LE(out.size(), MediaTransferAssembler::maxFilenameBytes);
        ASSERT_EQ(out.find('/'), std::string::npos);
        ASSERT_EQ(out.find('\0'), std::string::npos);
        ASSERT_EQ(out.find(':'), std::string::npos);
        ASSERT_NE(out.front(), '.');
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        for (char c : out) ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
        // A byte search is enough because out is known to be valid UTF-8, in which one character's
        // encoding cannot start inside another's.
        for (const char* banned : {"\u202E", "\u2066", "\u200F", "\u0085", "\u009B", "\u00AD"}) {
            ASSERT_EQ(out.find(banned), std::string::npos);
        }
        // Normalising resolves "." and "..", so a name that climbed out or vanished would change
        // the parent or the last component.
        const fs::path joined = (folder / out).lexically_normal();
        ASSERT_EQ(joined.parent_path(), folder);
        ASSERT_EQ(joined.filename().string(), out);
    }
}

}  // namespace
}  // namespace fennow

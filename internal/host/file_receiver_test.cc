/*
 * Drives a FileReceiver through its text messages, data pieces and Close, then checks the JSON
 * replies it gave and the files it left on disk. A transfer runs start, data, end: the start is
 * answered with "ready" and the offset to continue from, the end with "done" and the name used,
 * and either can get "error" instead. The id is the SHA-256 of the content; it names the partial
 * file under .partial and is what the finished bytes are checked against. The fixture collects
 * replies in sent_, which Sent() empties, so every comparison covers just the replies since the
 * previous one. The tests at the end cover how the default download folder is chosen.
 */
#include "internal/host/file_receiver.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/testing/test_dir.h"

namespace kr::host {
namespace {

namespace fs = std::filesystem;
using control::EncodeFileMsg;
using control::FileMsg;

// Gives the form an id must have: 32 digest bytes become 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Bytes that differ from one seed to another.
std::string Content(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  // Unsigned arithmetic wraps, so a seed gives the same bytes on every call. Tests rely on this to
  // rebuild a content, and with it the id, from the seed alone.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat quickly; the lowest
    // one merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Fields not given here keep the defaults of FileMsg, in the messages sent as well as in the
// expected replies.
FileMsg Msg(std::string t, std::string id, std::string name = "", int64_t size = 0) {
  FileMsg m;
  m.t = std::move(t);
  m.id = std::move(id);
  m.name = std::move(name);
  m.size = size;
  return m;
}

// The offset is the number of bytes the receiver already holds, so 0 means the sender starts from
// the beginning.
FileMsg Ready(std::string id, int64_t offset = 0) {
  FileMsg m = Msg("ready", std::move(id));
  m.offset = offset;
  return m;
}

FileMsg Done(std::string id, std::string name) {
  return Msg("done", std::move(id), std::move(name));
}

FileMsg Error(std::string id, std::string reason) {
  FileMsg m = Msg("error", std::move(id));
  m.reason = std::move(reason);
  return m;
}

// Looks at one level only and includes dot files, so .partial shows up in the results. The set
// makes the order of the directory listing irrelevant.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class FileReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library was already set up by an earlier test, so only a
    // negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    root_ = kr::base::testing::FreshTestDir("files");
    fs::create_directories(root_);
    // Neither of these two levels is created here: the receiver has to make them, and several
    // tests check that it has not done so too early.
    folder_ = root_ / "Downloads" / "Kestavine Remote";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The send function refers to the fixture, so a receiver must be gone before the fixture is.
  // sent_ has no lock: tests with a second thread join it before they call Sent().
  std::unique_ptr<FileReceiver> NewReceiver(bool allowed = true) {
    return std::make_unique<FileReceiver>(
        folder_.string(), allowed, [this](const std::string& json) { sent_.push_back(json); });
  }

  // The replies sent since the last call, as JSON texts.
  std::vector<std::string> Sent() { return std::exchange(sent_, {}); }
  // Replies are compared as encoded text, so an extra or differing field fails a test just as a
  // wrong type does.
  static std::vector<std::string> Json(std::initializer_list<FileMsg> msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(EncodeFileMsg(m));
    return out;
  }

  static void Start(FileReceiver& r, const std::string& id, const std::string& name, int64_t size) {
    r.OnText(EncodeFileMsg(Msg("start", id, name, size)));
  }
  static void End(FileReceiver& r, const std::string& id) {
    r.OnText(EncodeFileMsg(Msg("end", id)));
  }
  // The span points into the caller's bytes, which are often a temporary substr that dies when the
  // call returns.
  static void Data(FileReceiver& r, std::string_view bytes) {
    r.OnData(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  fs::path PartPath(const std::string& id) const { return folder_ / ".partial" / (id + ".part"); }
  std::string Read(const fs::path& p) const { return *base::ReadFile(p.string()); }

  // Sends a whole file in one go and returns the replies to its "start" and "end".
  std::vector<std::string> SendFile(FileReceiver& r, const std::string& name,
                                    const std::string& content) {
    // The id is computed from the very content sent, so the digest check at the end passes.
    const std::string id = Sha256Hex(content);
    Start(r, id, name, static_cast<int64_t>(content.size()));
    Data(r, content);
    End(r, id);
    return Sent();
  }

  fs::path root_;
  fs::path folder_;
  std::vector<std::string> sent_;
};

// Only the part after the last slash of either kind counts. Each forbidden or control character
// becomes one underscore, even U+0080, which takes two bytes; dots and spaces at both ends go. An
// empty result means that no usable name is left, and a start with such a name is refused.
TEST(SafeFileNameTest, Cases) {
  // Names are cut to 200 bytes and a short extension survives: 300 letters plus ".pdf" keep 196
  // letters and the 4 bytes of the extension. The 30-byte extension below is not kept, which
  // leaves 200 letters. With 199 letters, a two-byte character would end at 201, so it is dropped
  // whole.
  const std::string a300(300, 'a');
  const std::string ext30 = "." + std::string(29, 'x');
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\Windows\\evil.exe", "evil.exe"},
      {"../../etc/passwd", "passwd"},
      {"/abs/path\\mixed/name.txt", "name.txt"},
      {"a:b?.txt", "a_b_.txt"},
      {"<>:\"|?*", "_______"},
      {std::string{'a', '\0', 'b', '\x1f', 'c', '\x7f', 'd'}, "a_b_c_d"},
      {"tab\there\nnl", "tab_here_nl"},
      {"c1\xC2\x80x\xC2\x9Fy", "c1_x_y"},                                    // U+0080 and U+009F
      {"caf" + e_acute + "\xC2\xA0.txt", "caf" + e_acute + "\xC2\xA0.txt"},  // U+00A0 stays
      {"  . .hidden name. . ", "hidden name"},
      {"..", ""},
      {" . . ", ""},
      {"dir/", ""},
      {"", ""},
      {a300 + ".pdf", std::string(196, 'a') + ".pdf"},
      {a300 + ext30, std::string(200, 'a')},
      {a300, std::string(200, 'a')},
      {std::string(200, 'a'), std::string(200, 'a')},
      // A cut never splits a character.
      {std::string(199, 'a') + e_acute + e_acute, std::string(199, 'a')},
      {std::string(195, 'a') + e_acute + e_acute + ".pdf", std::string(195, 'a') + ".pdf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeFileName(in), want) << in;
}

TEST_F(FileReceiverTest, WholeFileIsSavedUnderItsName) {
  auto r = NewReceiver();
  const std::string content = Content(100000);
  const std::string id = Sha256Hex(content);
  Start(*r, id, "photo.jpg", static_cast<int64_t>(content.size()));
  EXPECT_EQ(Sent(), Json({Ready(id)}));
  // Uneven pieces, as the data channel delivers them.
  size_t at = 0;
  // The sizes run 1, 4, 13, 40 and so on up to 29,524, which adds up to 44,281 bytes; the eleventh
  // piece is then cut to the remaining 55,719.
  for (size_t n = 1; at < content.size(); n = n * 3 + 1) {
    const size_t len = std::min(n, content.size() - at);
    Data(*r, std::string_view(content).substr(at, len));
    at += len;
  }
  // Data is never acknowledged here: the sender hears nothing between "ready" and the answer to
  // its end.
  EXPECT_TRUE(Sent().empty());
  End(*r, id);
  EXPECT_EQ(Sent(), Json({Done(id, "photo.jpg")}));
  EXPECT_EQ(Read(folder_ / "photo.jpg"), content);
  // The .partial folder itself stays after a transfer; just the partial file leaves it.
  EXPECT_EQ(Names(folder_), (std::set<std::string>{".partial", "photo.jpg"}));
  EXPECT_TRUE(fs::is_empty(folder_ / ".partial"));
  struct stat st;
  ASSERT_EQ(::stat((folder_ / "photo.jpg").c_str(), &st), 0);
  // The mask drops the file type bits. Received files are readable by their owner alone, and so is
  // the folder of partial files.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((folder_ / ".partial").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileReceiverTest, InterruptedTransferResumesInALaterSession) {
  const std::string content = Content(5000);
  const std::string id = Sha256Hex(content);
  {
    auto first = NewReceiver();
    Start(*first, id, "big.bin", 5000);
    EXPECT_EQ(Sent(), Json({Ready(id)}));
    Data(*first, std::string_view(content).substr(0, 600));
    Data(*first, std::string_view(content).substr(600, 400));
    first->Close();  // the session ends
    // Data that arrives after Close is dropped without a reply, and the partial file keeps the 600
    // + 400 = 1,000 bytes written before it.
    Data(*first, "ignored after close");
    EXPECT_TRUE(Sent().empty());
  }
  EXPECT_EQ(Read(PartPath(id)), content.substr(0, 1000));

  auto second = NewReceiver();
  FileMsg start = Msg("start", id, "big.bin", 5000);
  start.offset = 3000;  // the master's own offset does not count
  second->OnText(EncodeFileMsg(start));
  // The offset comes from the size of the partial file on disk, the one thing the two receivers
  // share.
  EXPECT_EQ(Sent(), Json({Ready(id, 1000)}));
  Data(*second, std::string_view(content).substr(1000));
  End(*second, id);
  EXPECT_EQ(Sent(), Json({Done(id, "big.bin")}));
  EXPECT_EQ(Read(folder_ / "big.bin"), content);
  EXPECT_FALSE(fs::exists(PartPath(id)));
}

TEST_F(FileReceiverTest, SmallerAnnouncedSizeEmptiesThePartialFile) {
  const std::string content = Content(10);
  const std::string id = Sha256Hex(content);
  fs::create_directories(folder_ / ".partial");
  // 1,000 bytes cannot be the beginning of a 10-byte file, so they must be thrown away rather than
  // offered for a resume.
  ASSERT_TRUE(base::WriteFile(PartPath(id).string(), Content(1000, 7)).ok());
  auto r = NewReceiver();
  Start(*r, id, "small.txt", 10);
  EXPECT_EQ(Sent(), Json({Ready(id)}));
  // The file is already emptied at the start, before any data comes, which matches the offset 0 in
  // the reply.
  EXPECT_EQ(fs::file_size(PartPath(id)), 0u);
  Data(*r, content);
  End(*r, id);
  EXPECT_EQ(Sent(), Json({Done(id, "small.txt")}));
  EXPECT_EQ(Read(folder_ / "small.txt"), content);
}

TEST_F(FileReceiverTest, EmptyFile) {
  auto r = NewReceiver();
  const std::string id = Sha256Hex("");
  // Pins the known digest of empty input, which also fixes the lower-case form of the ids used
  // throughout.
  ASSERT_EQ(id, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Start(*r, id, "empty", 0);
  // No data is sent at all: with a size of 0 every byte is already held, so the end is accepted at
  // once.
  End(*r, id);
  EXPECT_EQ(Sent(), Json({Ready(id), Done(id, "empty")}));
  EXPECT_EQ(Read(folder_ / "empty"), "");
}

TEST_F(FileReceiverTest, MoreBytesThanAnnouncedEndTheFileWithoutWritingThem) {
  auto r = NewReceiver();
  const std::string content = Content(10);
  const std::string id = Sha256Hex(content);
  Start(*r, id, "f.txt", 10);
  Data(*r, content.substr(0, 6));
  // 6 + 5 = 11 bytes exceed the announced 10. The whole piece is refused, including the 4 bytes
  // that would still have fitted.
  Data(*r, "12345");
  EXPECT_EQ(Sent(), Json({Ready(id), Error(id, "bad_request")}));
  EXPECT_EQ(Read(PartPath(id)), content.substr(0, 6));
  // No file is current any more.
  Data(*r, content.substr(6));
  // The error has already ended this file, so its end message gets no second error.
  End(*r, id);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Read(PartPath(id)), content.substr(0, 6));
  // The partial file stays and resumes.
  Start(*r, id, "f.txt", 10);
  // The start above was answered with offset 6, so the last 4 bytes complete the file.
  Data(*r, content.substr(6));
  End(*r, id);
  EXPECT_EQ(Sent(), Json({Ready(id, 6), Done(id, "f.txt")}));
}

TEST_F(FileReceiverTest, EndBeforeAllBytesIsRefusedAndThePartialFileStays) {
  auto r = NewReceiver();
  const std::string content = Content(10);
  const std::string id = Sha256Hex(content);
  Start(*r, id, "f.txt", 10);
  Data(*r, content.substr(0, 4));
  // Only 4 of 10 bytes are there. They may well be right, so the partial file is kept for a
  // resume, unlike after a wrong digest.
  End(*r, id);
  EXPECT_EQ(Sent(), Json({Ready(id), Error(id, "bad_request")}));
  EXPECT_EQ(Read(PartPath(id)), content.substr(0, 4));
  // The refused end also left no file current, so the missing bytes are dropped and the second end
  // is not answered.
  Data(*r, content.substr(4));
  End(*r, id);
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(fs::exists(folder_ / "f.txt"));
}

TEST_F(FileReceiverTest, WrongDigestDeletesThePartialFile) {
  auto r = NewReceiver();
  const std::string content = Content(3000);
  // All 3,000 announced bytes arrive, so the size is right and the digest alone can fail.
  const std::string id = Sha256Hex("something else");
  Start(*r, id, "f.txt", 3000);
  Data(*r, content);
  End(*r, id);
  EXPECT_EQ(Sent(), Json({Ready(id), Error(id, "checksum")}));
  // Keeping the file would make a retry hopeless: the next start would find all 3,000 bytes held
  // and fail on the same digest again.
  EXPECT_FALSE(fs::exists(PartPath(id)));
  EXPECT_EQ(Names(folder_), (std::set<std::string>{".partial"}));
}

TEST_F(FileReceiverTest, SavedFilesNeverOverwriteWhatExists) {
  fs::create_directories(folder_);
  ASSERT_TRUE(base::WriteFile((folder_ / "report.pdf").string(), "first").ok());
  ASSERT_TRUE(base::WriteFile((folder_ / "report (2).pdf").string(), "second").ok());
  // A dangling link counts as taken and is not followed.
  const fs::path outside = root_ / "outside.txt";
  fs::create_symlink(outside, folder_ / "notes.txt");
  auto r = NewReceiver();
  // The order matters: all cases go to one folder, so each sees the names taken before it. The
  // number goes before the last dot, which gives "archive.tar (2).gz", or at the end of a name
  // without one.
  const struct {
    std::string name;
    std::string saved_as;
  } cases[] = {
      {"report.pdf", "report (3).pdf"},
      {"report.pdf", "report (4).pdf"},
      {"report.pdf", "report (5).pdf"},
      {"README", "README"},
      {"README", "README (2)"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {"notes.txt", "notes (2).txt"},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    // Size and seed both change, so each case has an id of its own and starts with no partial
    // file.
    const std::string content = Content(100 + seed, seed);
    seed++;
    const std::string id = Sha256Hex(content);
    EXPECT_EQ(SendFile(*r, c.name, content), Json({Ready(id), Done(id, c.saved_as)})) << c.name;
    EXPECT_EQ(Read(folder_ / c.saved_as), content);
  }
  EXPECT_EQ(Read(folder_ / "report.pdf"), "first");
  EXPECT_EQ(Read(folder_ / "report (2).pdf"), "second");
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(FileReceiverTest, UniquePathFailsWhenExistenceCannotBeChecked) {
  // A lookup below a plain file fails with an error other than "not found". UniquePath must report
  // it instead of taking the name as free.
  ASSERT_TRUE(base::WriteFile((root_ / "plain").string(), "").ok());
  EXPECT_FALSE(UniquePath((root_ / "plain").string(), "x.txt").ok());
  // In the second call the folder is fine and "plain" is taken, so the next free name is returned.
  auto free = UniquePath(root_.string(), "plain");
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(*free, (root_ / "plain (2)").string());
}

TEST_F(FileReceiverTest, WithoutTheRightEveryStartIsRefused) {
  auto r = NewReceiver(/*allowed=*/false);
  const std::string content = Content(10);
  const std::string id = Sha256Hex(content);
  Start(*r, id, "f.txt", 10);
  Data(*r, content);
  End(*r, id);
  // The right is checked before the id, name and size: this start is wrong in all three, yet it
  // hears "not_allowed" and not "bad_request".
  Start(*r, "not even an id", "", -1);
  EXPECT_EQ(Sent(), Json({Error(id, "not_allowed"), Error("not even an id", "not_allowed")}));
  // A refused start must leave no trace on disk, not even the folder.
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(FileReceiverTest, NewStartAbandonsTheFileInProgress) {
  auto r = NewReceiver();
  const std::string a = Content(100, 1);
  const std::string b = Content(50, 2);
  const std::string id_a = Sha256Hex(a);
  const std::string id_b = Sha256Hex(b);
  Start(*r, id_a, "a.bin", 100);
  Data(*r, a.substr(0, 30));
  // One file is current at a time. The second start sets the first aside without a reply, and its
  // 30 bytes stay on disk.
  Start(*r, id_b, "b.bin", 50);
  Data(*r, b);
  // An end must carry the id of the current file; a late one for the old file must not finish or
  // disturb the new one.
  End(*r, id_a);  // no longer current: ignored
  End(*r, id_b);
  EXPECT_EQ(Sent(), Json({Ready(id_a), Ready(id_b), Done(id_b, "b.bin")}));
  EXPECT_EQ(Read(folder_ / "b.bin"), b);
  EXPECT_EQ(Read(PartPath(id_a)), a.substr(0, 30));
  // A resends its start later and continues.
  Start(*r, id_a, "a.bin", 100);
  Data(*r, a.substr(30));
  End(*r, id_a);
  EXPECT_EQ(Sent(), Json({Ready(id_a, 30), Done(id_a, "a.bin")}));
}

TEST_F(FileReceiverTest, BadStartsAreRefused) {
  const std::string id = Sha256Hex("x");
  // Upper-case hex names the same digest but is refused, so that one content has one id and one
  // partial file. The assertion below makes sure the digest has a letter to change.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_NE(upper, id);
  // Since the id becomes a file name under .partial, just 64 lower-case hex digits pass: 63, 65, a
  // "g" or a path do not. The names in the last rows come down to nothing once made into a safe
  // file name.
  const struct {
    std::string id;
    std::string name;
    int64_t size;
  } cases[] = {
      {upper, "f.txt", 1},
      {id.substr(0, 63), "f.txt", 1},
      {id + "0", "f.txt", 1},
      {id.substr(0, 63) + "g", "f.txt", 1},
      {"../../../../tmp/evil", "f.txt", 1},
      {"", "f.txt", 1},
      {id, "f.txt", -1},
      {id, "", 1},
      {id, "..", 1},
      {id, " . . ", 1},
      {id, "a/b/", 1},
  };
  auto r = NewReceiver();
  for (const auto& c : cases) {
    Start(*r, c.id, c.name, c.size);
    // The error repeats the id exactly as it was sent, even a malformed one, so that the sender
    // can match it.
    EXPECT_EQ(Sent(), Json({Error(c.id, "bad_request")})) << c.id << " " << c.name;
    Data(*r, "x");  // no file became current
    EXPECT_TRUE(Sent().empty());
  }
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(FileReceiverTest, OtherMessagesAreIgnoredWithoutAnswer) {
  auto r = NewReceiver();
  const std::string content = Content(10);
  const std::string id = Sha256Hex(content);
  // Texts that cannot be read as a known message get no reply, whereas a readable start with bad
  // values gets "bad_request". The cancel here comes with no file in progress.
  for (const char* text : {"", "garbage", "[]", R"({"t":"hello","id":"x"})", R"({"t":"end"})",
                           R"({"t":"cancel"})", R"({"t":"start","size":"big"})"}) {
    r->OnText(text);
  }
  Data(*r, "no file");
  EXPECT_TRUE(Sent().empty());

  Start(*r, id, "f.txt", 10);
  Data(*r, content.substr(0, 3));
  End(*r, Sha256Hex("other"));
  // A cancel carries no id and applies to the current file. It gives no reply and keeps the 3
  // bytes already written.
  r->OnText(R"({"t":"cancel"})");
  Data(*r, content.substr(3));  // after cancel: ignored
  End(*r, id);
  EXPECT_EQ(Sent(), Json({Ready(id)}));
  EXPECT_EQ(Read(PartPath(id)), content.substr(0, 3));
}

TEST_F(FileReceiverTest, OldPartialFilesAreRemovedWhenAReceiverIsMade) {
  fs::create_directories(folder_ / ".partial");
  const auto now = fs::file_time_type::clock::now();
  // The age limit lies between 6 and 8 days, and age is judged by the time of the last write.
  const std::pair<std::string, std::chrono::hours> files[] = {
      {"old.part", std::chrono::hours(24 * 8)},
      {"young.part", std::chrono::hours(24 * 6)},
      {"new.part", std::chrono::hours(0)},
  };
  for (const auto& [name, age] : files) {
    ASSERT_TRUE(base::WriteFile((folder_ / ".partial" / name).string(), "x").ok());
    // Must follow the write, which would set the time back to now.
    fs::last_write_time(folder_ / ".partial" / name, now - age);
  }
  auto r = NewReceiver();
  EXPECT_EQ(Names(folder_ / ".partial"), (std::set<std::string>{"young.part", "new.part"}));
}

TEST_F(FileReceiverTest, FilesStartedOneAfterAnotherLeaveABoundedNumberOfPartialFiles) {
  // 2,000 starts with new ids once left 2,000 partial files behind for a week.
  auto r = NewReceiver();
  std::string last;
  for (int i = 0; i < 40; ++i) {
    // Each seed gives another id, so every start adds a partial file while the one before it is
    // left unfinished.
    const std::string content = Content(100, static_cast<uint8_t>(i));
    last = Sha256Hex(content);
    Start(*r, last, "f.bin", 100);
    Data(*r, content.substr(0, 10));
    // Each a second older than the next, as if started one by one.
    fs::last_write_time(PartPath(last), fs::file_time_type::clock::now() -
                                            std::chrono::seconds(100 - i));
  }
  const std::set<std::string> left = Names(folder_ / ".partial");
  // This works only while the limit is at most 40, the number of files started above.
  EXPECT_EQ(left.size(), kMaxPartialFiles);
  // The file in progress must never be the one removed to make room.
  EXPECT_TRUE(left.contains(last + ".part"));
  // The most recent ones stay, so that their masters can still resume.
  for (int i = 40 - static_cast<int>(kMaxPartialFiles); i < 40; ++i) {
    // File 0 was dated 100 seconds back and file 39 only 61, so the highest numbers are the most
    // recent. With equal times it would be open which ones are left.
    EXPECT_TRUE(left.contains(Sha256Hex(Content(100, static_cast<uint8_t>(i))) + ".part")) << i;
  }
}

TEST_F(FileReceiverTest, NoMissingFolderIsNeededToMakeAReceiver) {
  // The clean-up of old partial files runs here too; it must accept that there is no folder and
  // must not create one.
  auto r = NewReceiver();
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(FileReceiverTest, LinksInThePartialFolderAreNotFollowed) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(base::WriteFile((outside / "victim").string(), "keep").ok());
  const std::string content = Content(10);
  const std::string id = Sha256Hex(content);

  // The partial file is a link to a file elsewhere.
  fs::create_directories(folder_ / ".partial");
  fs::create_symlink(outside / "victim", PartPath(id));
  auto r = NewReceiver();
  Start(*r, id, "f.txt", 10);
  // The start was refused, so this data has no file to go to; following the link would have
  // overwritten "keep".
  Data(*r, content);
  EXPECT_EQ(Sent(), Json({Error(id, "disk")}));
  EXPECT_EQ(Read(outside / "victim"), "keep");

  // The partial folder is a link to a folder elsewhere.
  fs::remove_all(folder_ / ".partial");
  fs::create_directory_symlink(outside, folder_ / ".partial");
  // The same receiver is used again, so the folder has to be checked at each start and not just
  // when the receiver is made.
  Start(*r, id, "f.txt", 10);
  Data(*r, content);
  EXPECT_EQ(Sent(), Json({Error(id, "disk")}));
  EXPECT_EQ(Names(outside), (std::set<std::string>{"victim"}));
}

TEST_F(FileReceiverTest, FolderThatCannotBeMadeIsADiskError) {
  // A plain file where the parent folder should be makes it impossible to create the folder below
  // it.
  ASSERT_TRUE(base::WriteFile((root_ / "Downloads").string(), "a file").ok());
  auto r = NewReceiver();
  const std::string id = Sha256Hex("x");
  // The trouble shows up at the start, as a reply to the sender; making the receiver still
  // succeeds.
  Start(*r, id, "f.txt", 1);
  EXPECT_EQ(Sent(), Json({Error(id, "disk")}));
}

TEST_F(FileReceiverTest, RepliesAreSentWithoutTheLockHeld) {
  // A send function that calls back into the receiver must not deadlock.
  FileReceiver* self = nullptr;
  std::vector<std::string> seen;
  FileReceiver r(folder_.string(), true, [&](const std::string& json) {
    seen.push_back(json);
    // Runs inside the Start call below. If that still held a lock that Close takes, the test would
    // hang here.
    self->Close();
  });
  self = &r;
  const std::string id = Sha256Hex("abc");
  Start(r, id, "f.txt", 3);
  Data(r, "abc");
  End(r, id);  // the close in the send function left no file current
  EXPECT_EQ(seen, Json({Ready(id)}));
}

TEST_F(FileReceiverTest, CloseLetsGoOfTheSendFunction) {
  // In a session the send function holds the "files" channel, whose handlers hold the receiver:
  // the end of the session must break that cycle.
  auto channel = std::make_shared<int>(0);
  const std::weak_ptr<int> held = channel;
  // The function keeps its own copy of the pointer; after the reset below it is the only owner.
  FileReceiver r(folder_.string(), true, [channel](const std::string&) {});
  channel.reset();
  EXPECT_FALSE(held.expired());
  r.Close();
  // The receiver is still alive at this point, so it was Close and not the destructor that dropped
  // the function.
  EXPECT_TRUE(held.expired());
}

// Bytes this process has read so far, from /proc/self/io.
uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  // The file holds pairs of a key and a number. "rchar" counts the bytes returned by read calls,
  // whether or not a disk was touched, so it grows for a sparse file too. Reads through a memory
  // mapping would not show up in it.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST_F(FileReceiverTest, CloseCutsShortTheDigestOfALargeFileWhichStaysForAResume) {
  // All the bytes of a 1 TiB file are held (a sparse file stands in for them): checking its
  // digest would take hours, and the end of a session must not wait for it.
  constexpr int64_t kSize = int64_t{1} << 40;
  const std::string id = Sha256Hex("not the content");
  fs::create_directories(PartPath(id).parent_path());
  { std::ofstream(PartPath(id)).flush(); }
  // Sets the length without writing data, so the terabyte takes up almost no space.
  fs::resize_file(PartPath(id), kSize);
  auto r = NewReceiver();
  Start(*r, id, "huge.bin", kSize);
  // The offset equals the announced size, so no data is needed and the end goes straight to the
  // digest.
  EXPECT_EQ(Sent(), Json({Ready(id, kSize)}));

  // Taken before the thread starts, so that the wait below sees only new reads. 1 MiB more than
  // this shows that the digest is being computed when Close is called.
  const uint64_t before = BytesRead();
  std::thread channel([&] { End(*r, id); });
  while (BytesRead() - before < (uint64_t{1} << 20)) std::this_thread::yield();  // digest under way
  r->Close();
  // If Close did not stop the digest, the test would be stuck here for hours.
  channel.join();
  Start(*r, id, "huge.bin", kSize);  // after the end, nothing more is taken
  // Covers both calls: the interrupted end reports neither "done" nor "checksum", and the later
  // start gets no "ready".
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(fs::file_size(PartPath(id)), static_cast<uintmax_t>(kSize));
  EXPECT_FALSE(fs::exists(folder_ / "huge.bin"));
}

TEST_F(FileReceiverTest, RepliesGoWhereSetSendSays) {
  // Without a send function replies are lost but messages still take effect: the file started
  // below is current when its end arrives.
  FileReceiver r(folder_.string(), true);
  const std::string id = Sha256Hex("");
  Start(r, id, "a", 0);  // dropped: no channel yet
  std::vector<std::string> seen;
  r.SetSend([&](const std::string& json) { seen.push_back(json); });
  End(r, id);
  EXPECT_EQ(seen, Json({Done(id, "a")}));
}

TEST_F(FileReceiverTest, CloseFromTheSessionWhileDataArrivesKeepsWholeWrites) {
  constexpr size_t kChunk = 1000;
  constexpr size_t kChunks = 2000;
  const std::string content = Content(kChunk * kChunks);
  const std::string id = Sha256Hex(content);
  auto r = NewReceiver();
  Start(*r, id, "f.bin", static_cast<int64_t>(content.size()));
  std::atomic<size_t> delivered{0};
  // The count goes up only after Data has returned, so a count of 10 means that ten pieces are
  // completely handled.
  std::thread channel([&] {
    for (size_t i = 0; i < kChunks; i++) {
      Data(*r, std::string_view(content).substr(i * kChunk, kChunk));
      delivered.store(i + 1);
    }
  });
  while (delivered.load() < 10) std::this_thread::yield();
  r->Close();
  channel.join();
  // Joining first makes sure that the other thread no longer touches the receiver or its replies.
  EXPECT_EQ(Sent(), Json({Ready(id)}));

  const size_t held = fs::file_size(PartPath(id));
  EXPECT_GE(held, 10 * kChunk);
  // Close may fall in the middle of a Data call. A whole multiple of 1,000 shows that each piece
  // was written entirely or not at all.
  EXPECT_EQ(held % kChunk, 0u);
  auto next = NewReceiver();
  Start(*next, id, "f.bin", static_cast<int64_t>(content.size()));
  // The new receiver continues from whatever length was reached; the digest check at the end
  // proves that the two parts fit together.
  Data(*next, std::string_view(content).substr(held));
  End(*next, id);
  EXPECT_EQ(Sent(), Json({Ready(id, static_cast<int64_t>(held)), Done(id, "f.bin")}));
  EXPECT_EQ(Read(folder_ / "f.bin"), content);
}

TEST(DefaultFilesDirTest, DownloadFolderFromTheEnvironmentThenTheDesktopsSetting) {
  const std::map<std::string, std::string> vars = {
      {"XDG_DOWNLOAD_DIR", ""}, {"HOME", ""}, {"XDG_CONFIG_HOME", ""}};
  // Keeps a copy, since later setenv calls may invalidate what getenv returned. An empty optional
  // marks a variable that was not set, which is later unset again instead of being made empty.
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  // The process id keeps test runs that happen at the same time out of each other's folder.
  const fs::path config = fs::temp_directory_path() / ("kr-userdirs-" + std::to_string(::getpid()));
  fs::create_directories(config);

  ::setenv("XDG_DOWNLOAD_DIR", "/data/dl", 1);
  ::setenv("HOME", "/home/ann", 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(DefaultFilesDir(), "/data/dl/Kestavine Remote");
  ::setenv("XDG_DOWNLOAD_DIR", "", 1);
  // An empty variable counts as not set. There is no user-dirs.dirs yet either, so the Downloads
  // folder in the home folder is used.
  EXPECT_EQ(DefaultFilesDir(), "/home/ann/Downloads/Kestavine Remote");
  // A French desktop names its own folder.
  ASSERT_TRUE(base::WriteFile((config / "user-dirs.dirs").string(),
                              "# written by xdg-user-dirs-update\n"
                              "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                              "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n")
                  .ok());
  // The desktop's setting now wins over the plain Downloads folder, with $HOME replaced by its
  // value.
  EXPECT_EQ(DefaultFilesDir(), "/home/ann/Téléchargements/Kestavine Remote");

  for (const auto& [k, v] : saved) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  fs::remove_all(config);
}

// The last matching line wins, and leading spaces or a missing final newline do no harm. The key
// must match as a whole, so XDG_DOWNLOAD_DIRS and a commented line do not count. A relative path
// or an unclosed quote gives no folder.
TEST(DefaultFilesDirTest, UserDirsLinesAsTheDesktopWritesThem) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ann/Downloads"},
      {"  XDG_DOWNLOAD_DIR=\"/srv/in\"", "/srv/in"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/ann/b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},  // the home folder: turned off
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/open\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"/x\"\n#XDG_DOWNLOAD_DIR=\"/y\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserDirFromConfig(c.text, "XDG_DOWNLOAD_DIR", "/home/ann"), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kr::host

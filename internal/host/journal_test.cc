/*
 * Checks the journal's exact bytes, its reading rules and its trimming against real files in a
 * fresh directory per test. Entry(i) gives predictable entries one minute apart, so expected text
 * and order can be worked out from i. Tests of damaged or oversized files write the content
 * directly, because Add would not produce it.
 */
#include "internal/host/journal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/testing/test_dir.h"

namespace kr::host {
namespace {

namespace fs = std::filesystem;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kr::base::testing::FreshTestDir("journal");
    fs::create_directories(dir_);
    path_ = (dir_ / "sessions.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static JournalEntry Entry(int i) {
    // Entry(0) starts at 2025-03-01T10:20:30Z and ends 30 seconds later; Entry(1) starts at
    // 10:21:30.
    const base::Time t = base::Time(std::chrono::seconds(1740824430 + i * 60));
    return {"123456789", "m" + std::to_string(i), t, t + std::chrono::seconds(30), "", "closed"};
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(JournalTest, LinesAreCompactWithOptionalMembersLeftOut) {
  Journal j(path_);
  JournalEntry full = Entry(0);
  full.route = "host 192.168.1.20:53012 \u2194 srflx 203.0.113.7:61544";
  full.reason = "local";
  JournalEntry open = Entry(1);
  open.end.reset();
  ASSERT_TRUE(j.Add(full).ok());
  ASSERT_TRUE(j.Add(open).ok());
  EXPECT_EQ(*base::ReadFile(path_),
            "{\"master\":\"123456789\",\"name\":\"m0\",\"start\":\"2025-03-01T10:20:30Z\","
            "\"end\":\"2025-03-01T10:21:00Z\",\"route\":\"host 192.168.1.20:53012 \u2194 srflx "
            "203.0.113.7:61544\",\"reason\":\"local\"}\n"
            "{\"master\":\"123456789\",\"name\":\"m1\",\"start\":\"2025-03-01T10:21:30Z\","
            "\"reason\":\"closed\"}\n");
  // Reading back must give equal entries, so a left-out "end" returns as no value and a left-out
  // "route" as an empty string.
  auto read = ReadJournal(path_, 20);
  ASSERT_TRUE(read.status.ok());
  EXPECT_EQ(read.entries, (std::vector<JournalEntry>{full, open}));
}

TEST_F(JournalTest, ReadKeepsTheNewestN) {
  Journal j(path_);
  for (int i = 0; i < 50; i++) ASSERT_TRUE(j.Add(Entry(i)).ok());
  // Each case holds n and the names of the first and last entry expected: of m0 to m49, the newest
  // 20 begin at m30.
  const std::pair<int, std::vector<std::string>> cases[] = {
      {20, {"m30", "m49"}}, {50, {"m0", "m49"}}, {100, {"m0", "m49"}}};
  for (auto& [n, ends] : cases) {
    auto read = ReadJournal(path_, n);
    ASSERT_EQ(read.entries.size(), std::min<size_t>(n, 50));
    EXPECT_EQ(read.entries.front().name, ends[0]);
    EXPECT_EQ(read.entries.back().name, ends[1]);
  }
  EXPECT_TRUE(ReadJournal(path_, 0).entries.empty());
  EXPECT_TRUE(ReadJournal(path_, -3).entries.empty());
}

TEST_F(JournalTest, BadLinesAreSkippedAndMissingFileIsEmpty) {
  auto missing = ReadJournal(path_, 20);
  EXPECT_TRUE(missing.status.ok());
  EXPECT_TRUE(missing.entries.empty());
  // Between the two good entries stand broken JSON, an empty line, an array and a member of the
  // wrong type. The last entry has no line feed and must still be read.
  ASSERT_TRUE(base::WriteFile(path_, EncodeJournalEntry(Entry(0)) + "\n{not json\n\n[1]\n" +
                                         "{\"master\":5}\n" + EncodeJournalEntry(Entry(1)))
                  .ok());
  auto read = ReadJournal(path_, 20);
  EXPECT_TRUE(read.status.ok());
  EXPECT_EQ(read.entries, (std::vector<JournalEntry>{Entry(0), Entry(1)}));
}

TEST_F(JournalTest, OverlongLineEndsReadingWithTheEntriesBefore) {
  // 70000 bytes exceed the 65536 allowed for a line, so reading stops there and Entry(1) behind it
  // is not reached.
  ASSERT_TRUE(base::WriteFile(path_, EncodeJournalEntry(Entry(0)) + "\n" + std::string(70000, 'x') +
                                         "\n" + EncodeJournalEntry(Entry(1)) + "\n")
                  .ok());
  auto read = ReadJournal(path_, 20);
  EXPECT_FALSE(read.status.ok());
  EXPECT_EQ(read.entries, std::vector<JournalEntry>{Entry(0)});
}

TEST_F(JournalTest, TrimsPastOneMebibyteAtALineBoundary) {
  const std::string line = EncodeJournalEntry(Entry(0)) + "\n";
  // Exactly 1 MiB: whole lines and a filler line, not trimmed.
  std::string text;
  while (text.size() + line.size() < static_cast<size_t>(kJournalLimit)) text += line;
  // The loop stops when one more line would reach or pass the limit; the filler takes the
  // remaining bytes less one for its line feed.
  text += std::string(kJournalLimit - text.size() - 1, 'f') + "\n";
  ASSERT_EQ(text.size(), static_cast<size_t>(kJournalLimit));
  ASSERT_TRUE(base::WriteFile(path_, text).ok());
  Journal j(path_);
  const std::string added = EncodeJournalEntry(Entry(7)) + "\n";
  ASSERT_TRUE(j.Add(Entry(7)).ok());
  // A size equal to the limit is not past it, so the old text stays whole and the entry is simply
  // appended.
  EXPECT_EQ(*base::ReadFile(path_), text + added);

  // One byte more: cut after the first line feed at or beyond the middle.
  const std::string bigger = text + added;  // > 1 MiB now
  ASSERT_TRUE(base::WriteFile(path_, bigger).ok());
  ASSERT_TRUE(j.Add(Entry(8)).ok());
  const size_t mid = bigger.size() / 2;
  // Searching from mid matches Trim, which drops size / 2 bytes before it looks for a line feed.
  const size_t cut = bigger.find('\n', mid) + 1;
  EXPECT_EQ(*base::ReadFile(path_), bigger.substr(cut) + EncodeJournalEntry(Entry(8)) + "\n");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(JournalTest, SecondHalfWithoutLineFeedIsKeptWhole) {
  // The text has 1048578 bytes, so the middle, 524289, lies among the y's with no line feed after
  // it. The new entry therefore lands on the same line as the y's that are kept.
  std::string text = "x\n" + std::string(kJournalLimit, 'y');
  ASSERT_TRUE(base::WriteFile(path_, text).ok());
  Journal j(path_);
  ASSERT_TRUE(j.Add(Entry(0)).ok());
  EXPECT_EQ(*base::ReadFile(path_),
            text.substr(text.size() / 2) + EncodeJournalEntry(Entry(0)) + "\n");
}

TEST_F(JournalTest, EmptyPathKeepsNoJournal) {
  Journal j("");
  EXPECT_TRUE(j.Add(Entry(0)).ok());
  // Add returned before touching the file system.
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace kr::host

/*
 * Writes finished sessions as JSON lines and reads the newest ones back. Add trims an oversized
 * file and then appends, both under the journal's lock. ReadJournal goes through the whole text
 * from the oldest line, collects what decodes and only then cuts the result to n.
 */
#include "internal/host/journal.h"

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace kr::host {
namespace {

constexpr size_t kMaxLine = 65536;
// Trimmed past kJournalLimit at each entry; more means someone else wrote it.
constexpr size_t kMaxJournalFile = 16 * kJournalLimit;

// Valid JSON is not enough: "[1]" is no object, and a member of the wrong type, as in
// {"master":5}, fails the reader's status.
std::optional<JournalEntry> DecodeEntry(std::string_view line) {
  auto v = base::ParseJSON(line);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  JournalEntry e;
  base::JsonReader r(*v);
  r.Str("master", e.master).Str("name", e.name).Time("start", e.start).OptTime("end", e.end);
  r.Str("route", e.route).Str("reason", e.reason);
  if (!r.status().ok()) return std::nullopt;
  return e;
}

// Drops the older half of the file, keeping whole lines.
void Trim(const std::string& path) {
  auto size = base::FileSize(path);
  if (!size.ok() || *size <= kJournalLimit) return;
  auto text = base::ReadStoredFile(path, kMaxJournalFile);
  if (!text.ok()) return;
  std::string_view kept(*text);
  kept.remove_prefix(kept.size() / 2);
  // The middle usually falls inside a line, so its remainder goes too. Without a line feed after
  // the middle, the half is kept as it is.
  if (size_t nl = kept.find('\n'); nl != std::string_view::npos) kept.remove_prefix(nl + 1);
  // Through a temporary file: a crash while trimming must not cost the whole journal.
  (void)base::ReplaceFile(path, kept);
}

}  // namespace

std::string EncodeJournalEntry(const JournalEntry& e) {
  base::OrderedJson j;
  j["master"] = e.master;
  j["name"] = e.name;
  j["start"] = base::FormatRFC3339(e.start);
  if (e.end) j["end"] = base::FormatRFC3339(*e.end);
  if (!e.route.empty()) j["route"] = e.route;
  j["reason"] = e.reason;
  return base::EncodeJSON(j);
}

base::Status Journal::Add(const JournalEntry& entry) {
  if (path_.empty()) return base::Status::OK();
  std::lock_guard lock(mu_);
  // The size is checked before the append: a file of exactly 1048576 bytes still grows, and is cut
  // at the next Add.
  Trim(path_);
  return base::AppendFile(path_, EncodeJournalEntry(entry) + "\n");
}

JournalRead ReadJournal(const std::string& path, int n) {
  JournalRead out;
  auto text = base::ReadStoredFile(path, kMaxJournalFile);
  if (!text.ok()) {
    if (!text.status().IsNotExist()) out.status = text.status();
    return out;
  }
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // A last line without a line feed counts as a line.
    const size_t len = nl == std::string_view::npos ? rest.size() : nl;
    if (len > kMaxLine) {
      out.status = base::Status::Error("journal: line too long in " + path);
      break;
    }
    if (auto e = DecodeEntry(rest.substr(0, len))) out.entries.push_back(std::move(*e));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  // Clamped before the cast, since -3 as size_t would be huge and keep every entry.
  const size_t keep = static_cast<size_t>(std::max(n, 0));
  if (out.entries.size() > keep) {
    out.entries.erase(out.entries.begin(), out.entries.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return out;
}

}  // namespace kr::host

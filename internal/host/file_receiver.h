// File receiver: the "files" data channel of one session, files from the master into the PC's
// received-files folder.
//
// The master announces a file with "start" (its SHA-256 "id", "name" and "size"), sends the bytes
// as binary messages and finishes with "end". The bytes go to "<folder>/.partial/<id>.part", so an
// interrupted transfer resumes where it stopped, also in a later session: "ready" tells the master
// the offset to continue from. At "end" the digest of the partial file is checked and the file is
// moved into the folder under the cleaned name, never over an existing file ("report (2).pdf").
// Failures answer "error" with a short reason ("not_allowed", "bad_request", "disk", "checksum")
// and leave no file current; only a wrong digest deletes the partial file.
//
// The master's file name is outside input: SafeFileName reduces it to one plain path element,
// and the files the receiver creates never follow a symbolic link, so no byte lands outside the
// folder.
//
// Thread-safety: OnText and OnData come from one thread at a time (the WebRTC stack or a queue
// after it); Close and SetSend may come from any thread. One lock guards the current file; it is
// never held while the send function runs, so the send function may call back into the receiver.
// Close does not wait for the digest of a large file: it cuts the digest short.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/status.h"
#include "internal/control/file_message.h"

namespace kr::host {

// Partial files live in this sub-folder of the received-files folder; untouched for longer than
// kPartialMaxAge they are removed when the next receiver is made.
inline constexpr std::string_view kPartialDir = ".partial";
inline constexpr std::chrono::seconds kPartialMaxAge{604800};  // 7 days
// A new partial file makes room for itself: beyond these, the partial files touched longest ago
// go, so that masters starting file after file cannot fill the disk with them.
inline constexpr size_t kMaxPartialFiles = 16;
inline constexpr int64_t kMaxPartialBytes = int64_t{4} << 30;  // the others together

// "<downloads>/Kestavine Remote": the download folder is $XDG_DOWNLOAD_DIR, else the one the
// desktop names in ~/.config/user-dirs.dirs, else ~/Downloads.
std::string DefaultFilesDir();
// The folder that the user-dirs.dirs text names for `name` ("XDG_DOWNLOAD_DIR"), with $HOME
// replaced by home; none when the text does not name one, or names the home folder itself.
std::optional<std::string> UserDirFromConfig(std::string_view text, std::string_view name,
                                             const std::string& home);

// The master's proposed name reduced to its last path element (backslash or slash), with control
// characters and any of <>:"|?* replaced by "_", spaces and dots trimmed from both ends, and cut
// to at most 200 bytes keeping a short extension (at most 20 bytes, dot included). Cuts never
// split a UTF-8 character. An empty result means the name is refused.
std::string SafeFileName(std::string_view name);

// The first of "folder/name", "folder/stem (2).ext", "folder/stem (3).ext", ... at which nothing
// exists (a dangling symbolic link counts as something). Fails when the existence of a candidate
// cannot be checked.
base::Result<std::string> UniquePath(const std::string& folder, const std::string& name);

class FileReceiver {
 public:
  // Sends one JSON text message on the "files" channel; failures are the sender's to ignore.
  using SendFunc = std::function<void(const std::string& json)>;

  // A receiver for one session writing into dir; `allowed` is the master's Files right. Removes
  // partial files older than kPartialMaxAge. Replies are dropped while send is empty.
  FileReceiver(std::string dir, bool allowed, SendFunc send = nullptr);
  ~FileReceiver();  // closes like Close
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  // Where replies go; set when the master's "files" channel arrives.
  void SetSend(SendFunc send);
  // A text message: "start", "end" or "cancel"; anything else is ignored without an answer.
  void OnText(std::string text);
  // A binary message: the next bytes of the current file; ignored when no file is current.
  void OnData(std::span<const uint8_t> data);
  // Ends the current file, if any, cutting short a digest under way; its partial file is flushed
  // and stays for a later resume. Takes no more messages and sends nothing more: the send
  // function, which holds the channel that holds this receiver, is let go.
  void Close();

 private:
  using Replies = std::vector<control::FileMsg>;

  void StartLocked(const control::FileMsg& m, Replies& out);
  void FinishLocked(Replies& out);
  void FailLocked(std::string_view reason, Replies& out);
  void CloseLocked();
  void Send(const Replies& replies);

  const std::string dir_;
  const bool allowed_;
  std::atomic<bool> closed_{false};  // set by Close before it takes the lock

  std::mutex mu_;  // guards the members below
  SendFunc send_;
  base::Fd partial_dir_fd_;  // the ".partial" folder while a file is current
  base::Fd cur_fd_;          // the current partial file, if any
  control::FileMsg msg_;     // its "start" message, with the cleaned name
  int64_t have_ = 0;         // bytes in the partial file so far
};

}  // namespace kr::host

// Rebuilds text messages that the receiving SCTP stack hands over in pieces.
//
// webrtcbin 1.22 passes each partial delivery of a message larger than 64 KiB on as a message of
// its own, without saying whether more follows. Our channels carry one JSON object per text
// message, and a proper prefix of one never closes its outer brace: a JSON text ends exactly when
// its outer brackets close, whatever the sizes of its pieces (under load the stack also hands
// over short pieces mid-way, and may slip a whole small message in between the pieces of a large
// one: that message is handed on at once). A piece that starts an object where the gathered
// text has just finished a value cannot continue it: the gathered text was a broken message of
// its own (a master's truncated JSON), which is dropped, and the piece starts the next one. Any
// other text ends with a piece shorter than 64 KiB, which is right as long as the stack cuts only
// at that size. Binary messages need no such care: the only binary data, file contents, is
// appended in order anyway.
//
// Not thread-safe: one assembler per channel, fed by the channel's delivery thread (or under a
// lock).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kr::peerlink {

// The size from which the receiving stack hands a message over in pieces.
inline constexpr size_t kPartialDeliveryPoint = 64 * 1024;
// The largest message the host takes in (and announces in its answer): room for a 262,144-byte
// clipboard text even when JSON escaping makes it several times longer.
inline constexpr size_t kMaxMessageSize = 2 * 1024 * 1024;

class TextAssembler {
 public:
  // The message that `piece` completes, or nothing while more pieces are due. A message that
  // grows past kMaxMessageSize is dropped, up to and including its last piece.
  std::optional<std::string> Add(std::string piece);

 private:
  // Follows the brackets of the gathered text outside strings, a piece at a time, so that each
  // byte is looked at once however many pieces a message has.
  void Scan(const std::string& piece);
  void Reset();

  // True when `piece` cannot continue the gathered text (see above).
  bool StartsAnotherMessage(const std::string& piece) const;

  std::string gathered_;
  bool dropping_ = false;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  char last_ = 0;           // the last byte outside strings that is not white space
  bool closed_ = false;     // the outer object or array has closed
  bool malformed_ = false;  // text outside the outer brackets, or unbalanced
};

}  // namespace kr::peerlink

/*
 * Reads a master's SDP offer as text, picks from it the formats to answer with, and rewrites its
 * ICE credentials for a single bundled transport. ParseOfferedMedia builds the list of sections
 * that CheckOffer tests and that PickFormat and RetransmissionFormat search. PeerMaxMessageSize
 * and OneBundleTransport work on the raw lines instead. The helpers pass string_views into the
 * caller's text, which must outlive them; what is returned to callers is copied.
 */
#include "internal/peerlink/offer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/base/strings.h"
#include "internal/peerlink/text_assembler.h"

namespace kr::peerlink {

namespace {

using base::EqualFold;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

// The next space-separated field of `s`, which loses it.
std::string_view NextField(std::string_view& s) {
  // Trimming first makes a run of spaces count as one separator. From "96 97" the first call takes
  // "96" and leaves " 97"; at the end of the text the field is empty, which is how callers stop.
  s = Trim(s);
  const size_t end = std::min(s.find(' '), s.size());
  std::string_view field = s.substr(0, end);
  s.remove_prefix(end);
  return field;
}

// The whole text must be a number: "96" gives 96, while "96x", an empty text or a value too large
// for int gives nothing.
std::optional<int> ToInt(std::string_view s) {
  int v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A final line break adds no empty line: "v=0\r\ns=-\r\n" gives two lines. Both "\n" and "\r\n"
// endings are accepted.
std::vector<std::string_view> Lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    const size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 1);
  }
  return lines;
}

// The pointer goes into media.formats, so it holds only until that vector changes.
OfferedFormat* FindFormat(OfferedMedia& media, int pt) {
  for (OfferedFormat& f : media.formats) {
    if (f.payload_type == pt) return &f;
  }
  return nullptr;
}

// "a=rtpmap:96 H264/90000" and "a=fmtp:96 ..." lines of the current section, whose formats were
// listed by its m= line.
void ParseAttribute(std::string_view attr, OfferedMedia& media, bool& bundle_only) {
  // The direction is written from the master's side, so in both cases it takes no media from us.
  if (attr == "sendonly" || attr == "inactive") {
    media.receives = false;
    return;
  }
  // Only noted here, because whether the section counts as rejected is decided at its end,
  // together with its port.
  if (attr == "bundle-only") {
    bundle_only = true;
    return;
  }
  if (attr.starts_with("rtcp-fb:")) {
    attr.remove_prefix(8);
    // "96 nack pli" splits into "96" and "nack pli". A payload type that is not a number gives
    // nullopt, which equals no format's type.
    const std::string_view pt = NextField(attr);
    const std::string feedback(Trim(attr));
    for (OfferedFormat& f : media.formats) {
      if (pt == "*" || ToInt(pt) == f.payload_type) f.feedback.push_back(feedback);
    }
    return;
  }
  const bool rtpmap = attr.starts_with("rtpmap:");
  if (!rtpmap && !attr.starts_with("fmtp:")) return;
  attr.remove_prefix(attr.find(':') + 1);
  std::optional<int> pt = ToInt(NextField(attr));
  // Attributes for a payload type that the m= line didn't list are ignored.
  OfferedFormat* f = pt ? FindFormat(media, *pt) : nullptr;
  if (f == nullptr) return;
  if (!rtpmap) {
    f->fmtp = std::string(Trim(attr));
    return;
  }
  // "opus/48000/2" gives clock rate 48000 and 2 channels; "H264/90000" gives 90000 and 0 channels.
  std::string_view map = NextField(attr);  // encoding/clock[/channels]
  const size_t slash = map.find('/');
  if (slash == std::string_view::npos) return;
  std::string_view rest = map.substr(slash + 1);
  const size_t slash2 = rest.find('/');
  std::optional<int> clock = ToInt(rest.substr(0, slash2));
  // Leaving before the encoding is set keeps it empty, so ParseOfferedMedia later drops a format
  // whose clock rate can't be read.
  if (!clock) return;
  f->encoding = std::string(map.substr(0, slash));
  f->clock_rate = *clock;
  f->channels = slash2 == std::string_view::npos ? 0 : ToInt(rest.substr(slash2 + 1)).value_or(0);
}

// Rank of an H.264 format for our Constrained Baseline stream in packetization mode 1: 0 is the
// codec's own profile-level-id, 1 Constrained Baseline, 2 another 42xx1f; nothing when unusable.
std::optional<int> H264Rank(const OfferedFormat& f, std::string_view own_profile) {
  if (FmtpValue(f.fmtp, "packetization-mode") != "1") return std::nullopt;
  const std::string plid = FmtpValue(f.fmtp, "profile-level-id");
  // The length is tested first, so the substrings and the two hex digits read below are within
  // range.
  if (plid.size() != 6 || !EqualFold(plid.substr(0, 2), "42") ||
      !EqualFold(plid.substr(4, 2), "1f")) {
    return std::nullopt;
  }
  if (EqualFold(plid, own_profile)) return 0;
  unsigned constraints = 0;
  auto [end, err] = std::from_chars(plid.data() + 2, plid.data() + 4, constraints, 16);
  if (err != std::errc() || end != plid.data() + 4) return std::nullopt;
  // For "42e01f" the middle byte is 0xe0, which contains 0x40, so the rank is 1. For "42001f" it
  // is 0x00 and the rank 2. Either would have been 0 above had it equalled the codec's own.
  return (constraints & 0x40) != 0 ? 1 : 2;  // constraint_set1: Constrained Baseline
}

}  // namespace

// Goes through the parameters between semicolons and returns the first match. Parameters without
// "=" are skipped, and a key with an empty value looks the same as an absent one.
std::string FmtpValue(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    const size_t end = std::min(fmtp.find(';'), fmtp.size());
    std::string_view param = fmtp.substr(0, end);
    // The cap matters for the last parameter: without a closing ";" `end` is already the size, and
    // end + 1 would run past the text.
    fmtp.remove_prefix(std::min(end + 1, fmtp.size()));
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && EqualFold(Trim(param.substr(0, eq)), key)) {
      return std::string(Trim(param.substr(eq + 1)));
    }
  }
  return "";
}

std::vector<OfferedMedia> ParseOfferedMedia(std::string_view sdp) {
  std::vector<OfferedMedia> out;
  // Port 0 rejects a section, unless it is to be bundled with another ("a=bundle-only").
  std::vector<bool> port_zero;  // per section
  bool bundle_only = false;
  // Settles the last section in `out`. It must run before the next section's port is pushed, so
  // that port_zero.back() still belongs to out.back(), and once more after the last line.
  auto finish_section = [&] {
    if (!out.empty() && port_zero.back() && !bundle_only) {
      out.back().rejected = true;
      out.back().receives = false;
    }
    bundle_only = false;
  };
  while (!sdp.empty()) {
    const size_t end = std::min(sdp.find('\n'), sdp.size());
    std::string_view line = sdp.substr(0, end);
    sdp.remove_prefix(std::min(end + 1, sdp.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("m=")) {
      finish_section();
      line.remove_prefix(2);
      // "m=video 9 UDP/TLS/RTP/SAVPF 96 97" gives kind "video", a port that isn't zero, a skipped
      // protocol and the formats 96 and 97.
      OfferedMedia media{.index = static_cast<int>(out.size())};
      media.kind = std::string(NextField(line));
      port_zero.push_back(NextField(line) == "0");
      NextField(line);  // protocol
      for (std::string_view f = NextField(line); !f.empty(); f = NextField(line)) {
        std::optional<int> pt = ToInt(f);
        // Names such as "webrtc-datachannel" are not numbers and add no format. A repeated number
        // is dropped, since FindFormat would only ever reach the first.
        if (pt && FindFormat(media, *pt) == nullptr) media.formats.push_back({.payload_type = *pt});
      }
      out.push_back(std::move(media));
    } else if (line.starts_with("a=") && !out.empty()) {
      ParseAttribute(line.substr(2), out.back(), bundle_only);
    }
  }
  finish_section();
  // Done after all lines have been read, because a format's rtpmap line may come anywhere in its
  // section.
  for (OfferedMedia& media : out) {
    std::erase_if(media.formats, [](const OfferedFormat& f) { return f.encoding.empty(); });
  }
  return out;
}

base::Status CheckOffer(std::string_view sdp) {
  const base::Status not_sdp =
      base::Status::Error("peerlink: the offer is not a session description");
  const std::vector<std::string_view> lines = Lines(sdp);
  if (lines.empty() || lines.front() != "v=0") return not_sdp;
  bool origin = false, name = false, timing = false;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string_view line = lines[i];
    // A blank last line is tolerated; a blank line anywhere else fails the next check.
    if (line.empty() && i + 1 == lines.size()) break;  // the text's own final line break
    if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=') return not_sdp;
    origin |= line.starts_with("o=");
    name |= line.starts_with("s=");
    timing |= line.starts_with("t=");
  }
  if (!origin || !name || !timing) return not_sdp;
  const std::vector<OfferedMedia> media = ParseOfferedMedia(sdp);
  // all_of is true for an empty list, so an offer without any media section fails here too.
  if (std::all_of(media.begin(), media.end(), [](const OfferedMedia& m) { return m.rejected; })) {
    return base::Status::Error("peerlink: the offer has nothing to answer");
  }
  return base::Status::OK();
}

size_t PeerMaxMessageSize(std::string_view sdp) {
  constexpr size_t kDefault = 65536;
  bool application = false;
  for (std::string_view line : Lines(sdp)) {
    if (line.starts_with("m=")) {
      // The next m= line after an application section ends the search, so a size given in a later
      // section is not used.
      if (application) break;  // the first application section said nothing
      line.remove_prefix(2);
      application = NextField(line) == "application";
    } else if (application && line.starts_with("a=max-message-size:")) {
      size_t v = 0;
      const std::string_view value = Trim(line.substr(19));
      auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), v);
      // A number too large for size_t is still a valid wish for more than the limit, so it gets
      // the limit. Text that isn't a number falls back to the default below.
      if (err == std::errc::result_out_of_range) return kMaxMessageSize;
      if (err != std::errc() || end != value.data() + value.size()) return kDefault;
      return v == 0 ? kMaxMessageSize : std::min(v, kMaxMessageSize);
    }
  }
  return kDefault;
}

// Filters by encoding, clock rate and channels. The first match wins, except for H.264, where all
// matches are ranked by H264Rank.
std::optional<OfferedFormat> PickFormat(const OfferedMedia& media, const Codec& codec) {
  const std::string_view mime = codec.mime;
  // "video/H264" gives "H264". Without a slash, find returns npos, npos + 1 wraps to 0, and the
  // whole text is used.
  const std::string_view encoding = mime.substr(mime.find('/') + 1);
  const bool h264 = EqualFold(encoding, "H264");
  const std::string own_profile = FmtpValue(codec.fmtp, "profile-level-id");
  std::optional<OfferedFormat> best;
  // One above the worst rank, 2, so any usable format replaces it.
  int best_rank = 3;
  for (const OfferedFormat& f : media.formats) {
    if (!EqualFold(f.encoding, encoding) || f.clock_rate != codec.clock_rate) continue;
    // A codec with 0 channels skips this test. An rtpmap without a channel count is taken as one
    // channel.
    if (codec.channels != 0 && std::max(f.channels, 1) != codec.channels) continue;
    if (!h264) return f;
    std::optional<int> rank = H264Rank(f, own_profile);
    // The strict comparison keeps the earlier format of the m= line when two have the same rank.
    if (rank && *rank < best_rank) {
      best = f;
      best_rank = *rank;
    }
  }
  return best;
}

std::optional<OfferedFormat> RetransmissionFormat(const OfferedMedia& media, int payload_type) {
  const auto format =
      std::find_if(media.formats.begin(), media.formats.end(),
                   [&](const OfferedFormat& f) { return f.payload_type == payload_type; });
  // The feedback must be exactly "nack"; "nack pli" alone asks for key frames, not for resent
  // packets.
  if (format == media.formats.end() || std::find(format->feedback.begin(), format->feedback.end(),
                                                 "nack") == format->feedback.end()) {
    return std::nullopt;
  }
  for (const OfferedFormat& f : media.formats) {
    // If 96 is H264/90000 with "nack", then 97 as rtx/90000 with "apt=96" is returned. An rtx
    // format without a readable apt gives nullopt and matches nothing.
    if (EqualFold(f.encoding, "rtx") && f.clock_rate == format->clock_rate &&
        ToInt(FmtpValue(f.fmtp, "apt")) == payload_type) {
      return f;
    }
  }
  return std::nullopt;
}

namespace {

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  while (!s.empty()) {
    const size_t start = s.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    const size_t end = s.find(' ');
    words.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end);
  }
  return words;
}

// Other ICE attributes, such as "a=ice-options", are not matched and so stay in a rewritten
// section.
bool IsICELine(std::string_view line) {
  return line.starts_with("a=ice-ufrag:") || line.starts_with("a=ice-pwd:") ||
         line.starts_with("a=candidate:") || line == "a=end-of-candidates";
}

}  // namespace

// Works in two passes: the first finds the sections, the group and the credentials to share, the
// second copies the lines and replaces the credentials. Each early return hands the offer back as
// it came.
std::string OneBundleTransport(std::string_view sdp) {
  const std::vector<std::string_view> lines = Lines(sdp);
  // Sections: [start of each m= line], the session part before the first.
  std::vector<size_t> starts;
  std::vector<std::string_view> bundle;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].starts_with("m=")) starts.push_back(i);
    // The group line counts only in the session part, before any m= line.
    if (starts.empty() && lines[i].starts_with("a=group:BUNDLE ")) {
      bundle = Words(lines[i].substr(15));
    }
  }
  if (bundle.size() < 2 || starts.empty()) return std::string(sdp);
  auto section_end = [&](size_t s) { return s + 1 < starts.size() ? starts[s + 1] : lines.size(); };
  auto mid = [&](size_t s) -> std::string_view {
    for (size_t i = starts[s]; i < section_end(s); i++) {
      if (lines[i].starts_with("a=mid:")) return lines[i].substr(6);
    }
    return {};
  };
  // The credentials of the first tagged section (or of the session part).
  std::string_view ufrag, pwd;
  std::optional<size_t> first;
  // The group's first tag decides, not the order of the sections: with "BUNDLE 1 0" the
  // credentials come from the section whose mid is 1, wherever it stands.
  for (size_t s = 0; s < starts.size() && !first; s++) {
    if (mid(s) == bundle[0]) first = s;
  }
  if (!first) return std::string(sdp);
  for (size_t i = 0; i < section_end(*first); i++) {
    // Skips the sections between the session part and the chosen one. The session part is read
    // first, so the section's own credentials overwrite it.
    if (i >= starts[0] && i < starts[*first]) continue;
    if (lines[i].starts_with("a=ice-ufrag:")) ufrag = lines[i];
    if (lines[i].starts_with("a=ice-pwd:")) pwd = lines[i];
  }
  // Both lines are needed; replacing only one would pair a user fragment with another section's
  // password.
  if (ufrag.empty() || pwd.empty()) return std::string(sdp);

  std::string out;
  size_t s = 0;
  bool rewrite = false;  // inside a bundled section other than the first
  for (size_t i = 0; i < lines.size(); i++) {
    if (s < starts.size() && i == starts[s]) {
      const std::string_view m = mid(s);
      // With "BUNDLE 0 1", section 0 is copied as it is and section 1 is rewritten. A section
      // without a mid, or with one outside the group, keeps its own credentials.
      rewrite =
          s != *first && !m.empty() && std::find(bundle.begin(), bundle.end(), m) != bundle.end();
      s++;
      out.append(lines[i]).append("\r\n");
      // `ufrag` and `pwd` hold whole attribute lines, prefix included, so they are written as they
      // are. The section's own are dropped below.
      if (rewrite) out.append(ufrag).append("\r\n").append(pwd).append("\r\n");
      continue;
    }
    if (rewrite && IsICELine(lines[i])) continue;
    if (lines[i].empty() && i + 1 == lines.size()) break;  // the text's own final line break
    // Every copied line ends in "\r\n", even where the offer used a bare "\n".
    out.append(lines[i]).append("\r\n");
  }
  return out;
}

}  // namespace kr::peerlink

/*
 * Drives the protocol over real pipes and compares exact bytes and texts. Frames cross from a
 * Writer to a Reader, or are written raw where the input has to be cut short or oversized.
 * Messages are encoded, compared with literal JSON and decoded again, so a change in member order
 * or in what is left out fails here. The last test feeds CommandReader good, bad, overlong and
 * split lines and checks which commands come out.
 */
#include "internal/agentproto/agentproto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace kr::agentproto {
namespace {

// A pipe whose ends close with the test.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWrite();
    if (fd[0] >= 0) ::close(fd[0]);
  }
  // May run twice, once from a test to signal the end of input and again from the destructor. The
  // -1 makes the second call do nothing, so a descriptor number reused in between is not closed by
  // mistake.
  void CloseWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  void Write(std::string_view bytes) {
    ASSERT_EQ(::write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int fd[2] = {-1, -1};
};

TEST(Frames, PayloadsUpToTheLimitCrossAndOneByteMoreIsRefusedAtBothEnds) {
  Pipe p;
  Writer w(p.fd[1]);
  Reader r(p.fd[0]);
  const std::string big(kMaxPayload, 'b');
  // A pipe's default buffer is far smaller than kMaxPayload, so the first frame can only finish
  // while another thread reads. The thread is declared after the objects it refers to, so it is
  // joined before they are destroyed.
  std::jthread writer([&] {
    EXPECT_TRUE(w.Frame(kVideoFrame, big).ok());
    EXPECT_TRUE(w.Frame(kEventFrame, "").ok());
    EXPECT_TRUE(w.Frame(7, "small").ok());
    EXPECT_EQ(w.Frame(kVideoFrame, std::string(kMaxPayload + 1, 'x')).text(),
              "agentproto: frame too large");
    // Without this the last Next would wait for more bytes instead of reporting the end.
    p.CloseWrite();
  });
  auto f = r.Next();
  ASSERT_TRUE(f.ok()) << f.status().text();
  EXPECT_EQ(f->kind, kVideoFrame);
  EXPECT_TRUE(f->payload == big);
  f = r.Next();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->kind, kEventFrame);
  EXPECT_EQ(f->payload, "");
  f = r.Next();  // small after large: the buffer stays large, the view is exact
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->kind, 7);
  EXPECT_EQ(f->payload, "small");
  EXPECT_EQ(r.Next().status().text(), "EOF");  // nothing of the refused frame was written

  Pipe q;
  // Kind 1, then the length 0x00100001 = 1048577, one above kMaxPayload. No payload follows and
  // the write end stays open, so the refusal has to come from the header alone. The explicit size
  // keeps the zero bytes in the string.
  q.Write(std::string("\x01\x00\x10\x00\x01", 5));
  EXPECT_EQ(Reader(q.fd[0]).Next().status().text(), "agentproto: frame too large");
}

TEST(Frames, AStreamEndingInsideAFrameIsAnUnexpectedEnd) {
  // The first input stops after 3 of the 5 header bytes; the second has a whole header announcing
  // 5 bytes but only 2 of them. The literal is split before "ab" because those letters would
  // otherwise be read as part of the hex escape.
  for (const std::string& cut : {std::string("\x02\x00\x00", 3), std::string("\x02\x00\x00\x00\x05"
                                                                             "ab",
                                                                             7)}) {
    Pipe p;
    p.Write(cut);
    p.CloseWrite();
    Reader r(p.fd[0]);
    auto f = r.Next();
    EXPECT_EQ(f.status().code(), base::Status::Code::kEndOfStream);
    EXPECT_EQ(f.status().text(), "unexpected EOF");
  }
}

TEST(Frames, RFC4571PrefixesTheLength) {
  // 258 is 0x0102: two different bytes, so a swapped order would show.
  EXPECT_EQ(RFC4571(std::string(258, 'p')), std::string("\x01\x02", 2) + std::string(258, 'p'));
  EXPECT_EQ(RFC4571(""), std::string("\0\0", 2));
}

TEST(Messages, ZeroAndEmptyMembersAreLeftOut) {
  struct Case {
    Command c;
    std::string line;
  };
  // Expected texts follow the declaration order of Command, which is why "d" comes before "k". The
  // stream number 4294967295 is the largest a uint32_t holds, and a double of 1 is written as 1.0.
  for (const Case& c : {
           Case{{.t = "mm"}, R"({"t":"mm"})"},
           Case{{.t = "key", .k = 30}, R"({"t":"key","k":30})"},
           Case{{.t = "key", .d = true, .k = 30}, R"({"t":"key","d":true,"k":30})"},
           Case{{.t = "video", .w = 1280, .h = 720, .fps = 30, .kbps = 2500},
                R"({"t":"video","w":1280,"h":720,"fps":30,"kbps":2500})"},
           Case{{.t = "video", .w = 640, .h = 360, .fps = 5, .kbps = 500, .stream = 7},
                R"({"t":"video","w":640,"h":360,"fps":5,"kbps":500,"stream":7})"},
           Case{{.t = "stop", .stream = 4294967295}, R"({"t":"stop","stream":4294967295})"},
           Case{{.t = "mm", .x = 0.5, .y = 1}, R"({"t":"mm","x":0.5,"y":1.0})"},
           Case{{.t = "wh", .dx = -2, .dy = 3}, R"({"t":"wh","dx":-2,"dy":3})"},
           Case{{.t = "clip", .text = "a\n\"b\""}, R"({"t":"clip","text":"a\n\"b\""})"},
       }) {
    EXPECT_EQ(CommandLine(c.c), c.line + "\n");
    // Decoded without the line feed that CommandLine adds; members left out have to come back as
    // their defaults for the comparison to hold.
    auto back = DecodeCommand(c.line);
    ASSERT_TRUE(back.ok()) << c.line;
    EXPECT_EQ(*back, c.c) << c.line;
  }

  const Event hello{.t = "hello",
                    .w = 1920,
                    .h = 1080,
                    .monitors = {{.id = "0", .name = "screen", .x = 5, .w = 1920, .h = 1080}},
                    .monitor = "0"};
  const std::string json = EncodeEvent(hello);
  EXPECT_EQ(
      json,
      R"({"t":"hello","w":1920,"h":1080,"monitors":[{"id":"0","name":"screen","w":1920,"h":1080}],"monitor":"0"})");
  auto back = DecodeEvent(json);
  ASSERT_TRUE(back.ok());
  Event expected = hello;
  expected.monitors[0].x = 0;  // positions stay with the agent
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(EncodeEvent({.t = "error", .msg = "bad video size 1281x720"}),
            R"({"t":"error","msg":"bad video size 1281x720"})");
}

TEST(Messages, WhatIsNotOfTheirShapeDoesNotDecode) {
  // Covers empty and cut-off input, JSON that is not an object, a string for a number, a negative
  // value for the unsigned k and a fraction for the integer w.
  for (const char* bad : {"", "[]", "{", R"({"t":"mm","x":"left"})", R"({"t":"key","k":-1})",
                          R"({"t":"video","w":1.5})", "null"}) {
    EXPECT_FALSE(DecodeCommand(bad).ok()) << bad;
  }
  for (const char* bad : {"x", R"({"t":"hello","monitors":{}})", R"({"t":"hello","w":"1"})"}) {
    EXPECT_FALSE(DecodeEvent(bad).ok()) << bad;
  }
}

TEST(CommandReader, SkipsWhatDoesNotDecodeAndEndsAtTheEndOfInput) {
  Pipe p;
  const std::string clip(kMaxClipboardText, '"');  // the longest text, escaped to twice its size
  // Each quote takes 2 bytes when escaped, so the text alone fills 524288 bytes, well within the
  // kMaxLine of 6 * 262144 + 4096 = 1576960.
  const std::string clip_line = CommandLine({.t = "clip", .text = clip});
  std::jthread writer([&] {
    // Only "kf" counts here: the carriage return before its line feed is tolerated, and the empty
    // line is skipped like the text that is not JSON.
    p.Write("not json\n{\"t\":\"kf\"}\r\n\n");
    // The valid object at the end belongs to the overlong line and must be dropped with it; "lock"
    // among the results would mean that skipping stopped too early.
    p.Write(std::string(CommandReader::kMaxLine + 10, 'x') + "{\"t\":\"lock\"}\n");  // too long
    p.Write(clip_line);
    // One command split over two writes, so it may arrive in separate reads and has to be joined.
    p.Write("{\"t\":\"st");
    p.Write("op\"}\n{\"t\":\"quit\"}");  // the last line has no line feed
    p.CloseWrite();
  });
  CommandReader r(p.fd[0]);
  std::vector<std::string> types;
  for (;;) {
    auto c = r.Next();
    if (!c.ok()) {
      EXPECT_EQ(c.status().code(), base::Status::Code::kEndOfStream);
      break;
    }
    types.push_back(c->t);
    if (c->t == "clip") {
      EXPECT_TRUE(c->text == clip);
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"kf", "clip", "stop", "quit"}));
}

}  // namespace
}  // namespace kr::agentproto

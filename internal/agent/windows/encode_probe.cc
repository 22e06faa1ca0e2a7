// The Windows side of the test that decodes the agent's H.264 with an independent decoder
// (decode_x_test.sh): grabs the screen's rectangle X,Y W x H COUNT times, encodes each picture at
// EW x EH and writes the access units to standard output as one Annex B stream.
// Usage: encode_probe X Y W H EW EH COUNT
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "internal/agent/encoder.h"
#include "internal/agent/windows/windows.h"

namespace {

using namespace kr;

int Fail(const std::string& what) {
  std::fprintf(stderr, "encode_probe: %s\n", what.c_str());
  return 1;
}

bool WriteAll(std::span<const uint8_t> data) {
  // Straight to the handle: the C runtime's text mode would turn LF bytes into CR LF.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) return false;
    data = data.subspan(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return Fail("usage: encode_probe X Y W H EW EH COUNT");
  int v[7];
  for (int i = 0; i < 7; i++) v[i] = std::atoi(argv[i + 1]);
  const agent::Monitor part{.id = "0", .x = v[0], .y = v[1], .w = v[2], .h = v[3]};
  auto grabber = agent::windows::NewScreen()->NewGrabber(part);
  if (!grabber.ok()) return Fail(grabber.status().text());
  auto enc = agent::Encoder::Create(v[4], v[5], 30, 2000);
  if (!enc.ok()) return Fail(enc.status().text());
  agent::Grabber& g = **grabber;
  for (int n = 0; n < v[6]; n++) {
    if (auto st = g.Grab(); !st.ok()) return Fail(st.text());
    auto au = (*enc)->Encode(g.Pixels(), g.width(), g.height(), g.width() * 4);
    if (!au.ok()) return Fail(au.status().text());
    if (!WriteAll(*au)) return Fail("cannot write the stream");
  }
  return 0;
}

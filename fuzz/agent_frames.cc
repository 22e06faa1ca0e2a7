// The desktop agent's standard output as the host reads it: frames (kind, length, payload) to
// the end of the stream, each event frame's payload decoded.
#include <unistd.h>

#include <cstdint>

#include "fuzz/memory_stream.h"
#include "internal/agentproto/agentproto.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = fuzz::MemoryStream(data, size);
  agentproto::Reader reader(fd);
  for (;;) {
    auto frame = reader.Next();
    if (!frame.ok()) break;
    if (frame->kind == agentproto::kEventFrame) (void)agentproto::DecodeEvent(frame->payload);
  }
  ::close(fd);
  return 0;
}

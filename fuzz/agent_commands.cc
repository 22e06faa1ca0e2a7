// The agent's standard input as the agent reads it: command lines to the end of the stream.
#include <unistd.h>

#include <cstdint>

#include "fuzz/memory_stream.h"
#include "internal/agentproto/agentproto.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = fuzz::MemoryStream(data, size);
  agentproto::CommandReader reader(fd);
  for (;;) {
    auto command = reader.Next();
    if (!command.ok()) break;
    (void)agentproto::CommandLine(*command);
  }
  ::close(fd);
  return 0;
}

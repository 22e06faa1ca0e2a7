// "resume.json", the ticket a host leaves when it stops in the middle of a session.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/host/resume_ticket.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ticket = host::DecodeResumeTicket(std::string_view(reinterpret_cast<const char*>(data), size));
  // What decodes is written back and reads the same.
  if (ticket.ok() && host::DecodeResumeTicket(host::EncodeResumeTicket(*ticket)).value() != *ticket) {
    std::abort();
  }
  return 0;
}

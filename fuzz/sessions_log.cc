// "sessions.log", the journal of finished sessions, read as the settings page shows it.
#include <cstdint>

#include "fuzz/scratch.h"
#include "internal/host/journal.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const host::JournalRead read = host::ReadJournal(fuzz::ScratchFile("sessions.log", data, size), 30);
  for (const host::JournalEntry& e : read.entries) (void)host::EncodeJournalEntry(e);
  return 0;
}

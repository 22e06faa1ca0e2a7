// What this process holds, for tests that show a piece of work leaves nothing behind: its open
// descriptors and its threads, counted from /proc once GStreamer's pool of streaming threads has
// let its idle threads go.
#pragma once

#include <string>
#include <vector>

namespace kr::testing {

// Makes GLib keep no idle pool thread in reserve, so that SettledThreads can reach the level of
// a process at rest. Call once, before the first GStreamer pipeline (e.g. in SetUpTestSuite).
void KeepNoIdleThreads();

int OpenDescriptors();
std::vector<std::string> ThreadNames();
// The number of threads once no streaming thread is left in GStreamer's pool (or after 10 s).
int SettledThreads();

}  // namespace kr::testing

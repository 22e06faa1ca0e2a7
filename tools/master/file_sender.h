// Sending a file to the host on the "files" data channel. The file's identifier is the SHA-256 of
// its content (64 lower-case hexadecimal digits), so the host keeps what an interrupted attempt
// delivered and a later "start" of the same content resumes: the master sends "start" with the
// identifier, name and size; the host answers "ready" with the number of bytes it already holds
// ("offset", absent for 0); the master sends the rest as binary messages, then "end"; the host
// answers "done" with the name it saved the file under, or "error" with a reason at any point.
//
// SendFile runs on one task and is the only reader of the offerer's "files" messages meanwhile.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "tools/master/offerer.h"

namespace kr::master {

struct SentFile {
  std::string id;
  std::string name;  // as the host saved it
  int64_t size = 0;
  int64_t offset = 0;  // where the host asked to continue
};

// The file's identifier: its SHA-256 digest in lower-case hexadecimal.
base::Result<std::string> FileID(const std::string& path);

// Sends the file at `path`, proposing its last path element as the name. Waits for the "files"
// channel to open. Fails with the file's read error, "master: file not sent (REASON)" when the
// host answers "error", or ctx's error.
base::Result<SentFile> SendFile(const base::Context& ctx, Offerer& peer, const std::string& path);

}  // namespace kr::master

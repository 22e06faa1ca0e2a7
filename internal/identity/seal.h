// Sealing the identity seed to this machine.
//
// The key is HKDF-SHA256 of the machine ID (the content of /etc/machine-id, trimmed), with the
// info "kestavine-remote/seal/v1"; the blob is a 24-byte nonce followed by the
// XChaCha20-Poly1305 ciphertext of the seed. Another machine, with another machine ID, cannot
// open it. Every account of this machine can, as with machine-scoped data protection.
//
// Thread-safe; no state.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace kr::identity {

base::Result<std::string> Seal(std::string_view plain, const std::string& machine_id_path);
base::Result<std::string> Unseal(std::string_view blob, const std::string& machine_id_path);

}  // namespace kr::identity

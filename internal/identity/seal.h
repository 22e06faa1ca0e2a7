// Sealing the identity seed to this machine, so that a copied key file is useless elsewhere.
// Every account of this machine can open it, as with machine-scoped data protection.
//
// Linux (seal_linux.cc): the key is HKDF-SHA256 of the machine ID (the content of
// `machine_id_path`, normally /etc/machine-id, trimmed), with the info "kestavine-remote/seal/v1";
// the blob is a 24-byte nonce followed by the XChaCha20-Poly1305 ciphertext of the seed.
// Windows (seal_windows.cc): the blob is the system's data protection of the seed for the machine
// (CryptProtectData, local machine scope); `machine_id_path` is not used.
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

// Device identity: the long-lived Ed25519 key pair of a device, and the 9-digit device ID that
// derives from its public key.
//
// The key file holds one PEM block. The type written is "KESTAVINE REMOTE ED25519 PRIVATE KEY
// DPAPI": the 32-byte seed sealed to this machine (see seal.h). The plain type "KESTAVINE REMOTE
// ED25519 PRIVATE KEY" (the raw seed) is read and kept as it is. The file is written once and
// never replaced: an unreadable or corrupt key file is an error, never a reason for a new key.
//
// Byte strings (keys, signatures) are std::string holding raw bytes.
// Thread-safety: an Identity is immutable; any thread may sign with it. Functions are pure
// except LoadOrCreate, which takes no lock of its own.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace kr::identity {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

struct Identity {
  std::string private_key;  // 64 bytes: the seed, then the public key
  std::string public_key;   // 32 bytes

  // Plain Ed25519 signature (64 bytes) of message.
  std::string Sign(std::string_view message) const;
  std::string DeviceID() const;
  std::string PublicKeyString() const;
};

// A new key pair from the system's random source.
base::Result<Identity> Generate();
// The identity whose seed is given (32 bytes).
base::Result<Identity> FromSeed(std::string_view seed);

// Loads the key file at path, or creates it (and its directory) when it does not exist.
// `machine_id_path` names the file whose content binds the sealed seed to this machine (on
// Linux; see seal.h).
base::Result<Identity> LoadOrCreate(const std::string& path,
                                    const std::string& machine_id_path = "/etc/machine-id");

// The 9-digit ID of a public key: SHA-256, first 8 bytes big-endian, modulo 10^9, "%09d".
std::string DeviceID(std::string_view public_key);
// 123456789 as "123 456 789"; any text that is not 9 bytes long unchanged.
std::string FormatID(std::string_view id);
// A typed ID: outer white space and inner spaces dropped, then exactly 9 ASCII digits;
// else "identity: a device ID has 9 digits".
base::Result<std::string> NormalizeID(std::string_view text);

// The 43-character base64url text of a public key, and back ("identity: invalid public key").
std::string EncodeKey(std::string_view public_key);
base::Result<std::string> DecodeKey(std::string_view text);

// True when signature is a valid Ed25519 signature of message under public_key (32 bytes).
bool Verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace kr::identity

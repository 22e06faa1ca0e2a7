/*
 * Turns a 32-byte seed into an Ed25519 key pair, keeps the seed in a key file and derives the
 * texts that name a device from its public key. Every pair is built by FromSeed, whether the seed
 * is fresh from Generate or read back by Decode. LoadOrCreate joins the two ways: an existing file
 * is decoded, and a missing one leads to a new pair that is returned only once its sealed seed is
 * written. Whatever is wrong with the content of a key file, the caller gets the same error text.
 */
#include "internal/identity/identity.h"

#include <sodium.h>

#include <cctype>
#include <cstdio>

#include "internal/base/big_endian.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/identity/pem.h"
#include "internal/identity/seal.h"

namespace kr::identity {
namespace {

// Existing key files carry these type texts; changing one makes the files that use it unreadable.
constexpr char kSealedType[] = "KESTAVINE REMOTE ED25519 PRIVATE KEY DPAPI";
constexpr char kPlainType[] = "KESTAVINE REMOTE ED25519 PRIVATE KEY";
constexpr size_t kMaxKeyFile = 64 * 1024;  // a key file is a few hundred bytes

// Borrows, does not copy: the pointer lasts only as long as the bytes s views.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

base::Status InvalidKeyFile() { return base::Status::Error("identity: invalid key file"); }

// Leaves the seed's length to FromSeed, so a blob that opens to 31 bytes is refused there.
base::Result<Identity> Decode(std::string_view text, const std::string& machine_id_path) {
  auto block = DecodeFirstPem(text);
  if (!block) return InvalidKeyFile();
  std::string seed;
  if (block->type == kPlainType) {
    seed = block->bytes;
  } else if (block->type == kSealedType && !block->bytes.empty()) {
    auto plain = Unseal(block->bytes, machine_id_path);
    if (!plain.ok()) return InvalidKeyFile();
    seed = std::move(*plain);
  } else {
    return InvalidKeyFile();
  }
  auto id = FromSeed(seed);
  // Done before the result is checked, so that a refused seed is wiped too. A plain memset on a
  // string about to be destroyed could be optimised away.
  sodium_memzero(seed.data(), seed.size());
  if (!id.ok()) return InvalidKeyFile();
  return id;
}

}  // namespace

// libsodium reads 64 bytes of private_key whatever its size, so the Identity must come from
// FromSeed. The length output may be null because the size is fixed.
std::string Identity::Sign(std::string_view message) const {
  std::string sig(kSignatureSize, '\0');
  crypto_sign_ed25519_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                               Bytes(message), message.size(), Bytes(private_key));
  return sig;
}

// Without the qualifier the name would find this member, which takes no argument.
std::string Identity::DeviceID() const { return identity::DeviceID(public_key); }
std::string Identity::PublicKeyString() const { return EncodeKey(public_key); }

base::Result<Identity> FromSeed(std::string_view seed) {
  // The library gets a bare pointer and reads 32 bytes, so the size has to be checked first.
  if (seed.size() != crypto_sign_ed25519_SEEDBYTES) {
    return base::Status::Error("identity: seed must be 32 bytes");
  }
  Identity id;
  id.private_key.resize(crypto_sign_ed25519_SECRETKEYBYTES);
  id.public_key.resize(crypto_sign_ed25519_PUBLICKEYBYTES);
  crypto_sign_ed25519_seed_keypair(reinterpret_cast<unsigned char*>(id.public_key.data()),
                                   reinterpret_cast<unsigned char*>(id.private_key.data()),
                                   Bytes(seed));
  return id;
}

base::Result<Identity> Generate() {
  // sodium_init returns 1 when it was already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return base::Status::Error("identity: no random source");
  std::string seed(crypto_sign_ed25519_SEEDBYTES, '\0');
  randombytes_buf(seed.data(), seed.size());
  auto id = FromSeed(seed);
  sodium_memzero(seed.data(), seed.size());
  return id;
}

base::Result<Identity> LoadOrCreate(const std::string& path, const std::string& machine_id_path) {
  auto text = base::ReadStoredFile(path, kMaxKeyFile);
  if (text.ok()) return Decode(*text, machine_id_path);
  // Only a missing file may lead to a new key; after any other error a new one would change the
  // device's ID.
  if (!text.status().IsNotExist()) return text.status();

  auto id = Generate();
  if (!id.ok()) return id.status();
  if (auto s = base::MkdirAll(base::DirName(path)); !s.ok()) return s;
  // The first 32 bytes are the seed, from which FromSeed rebuilds the rest.
  auto sealed = Seal(std::string_view(id->private_key).substr(0, 32), machine_id_path);
  if (!sealed.ok()) return sealed.status();
  // When another process created the key meanwhile, its key is the one used.
  auto created = base::WriteNewFile(path, EncodePem({kSealedType, *sealed}));
  if (!created.ok()) return created.status();
  // The repeat ends because an occupied but unusable path, such as a dangling link, is reported as
  // an error of its own and not as missing.
  if (!*created) return LoadOrCreate(path, machine_id_path);
  return id;
}

// Different keys can share an ID, as there are only 10^9. A remainder of 1234567 gives
// "001234567".
std::string DeviceID(std::string_view public_key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, Bytes(public_key), public_key.size());
  const uint64_t v = base::LoadU64(digest);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09llu", static_cast<unsigned long long>(v % 1'000'000'000ULL));
  return buf;
}

std::string FormatID(std::string_view id) {
  if (id.size() != 9) return std::string(id);
  return std::string(id.substr(0, 3)) + " " + std::string(id.substr(3, 3)) + " " +
         std::string(id.substr(6, 3));
}

// " 123 456 789\n" becomes "123456789"; a tab between digits is kept and so refused.
base::Result<std::string> NormalizeID(std::string_view text) {
  // isspace is undefined for negative values, which a plain char can have.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string id;
  for (char c : text) {
    if (c != ' ') id += c;
  }
  bool digits = id.size() == 9;
  for (char c : id) digits = digits && c >= '0' && c <= '9';
  if (!digits) return base::Status::Error("identity: a device ID has 9 digits");
  return id;
}

std::string EncodeKey(std::string_view public_key) { return base::Base64URLEncode(public_key); }

base::Result<std::string> DecodeKey(std::string_view text) {
  auto key = base::Base64URLDecode(text);
  // Well-formed text of another length decodes too, so the size is checked as well.
  if (!key || key->size() != kPublicKeySize) {
    return base::Status::Error("identity: invalid public key");
  }
  return *key;
}

// The sizes come first because the library reads 32 and 64 bytes through bare pointers; it returns
// 0 for a valid signature.
bool Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  return public_key.size() == kPublicKeySize && signature.size() == kSignatureSize &&
         crypto_sign_ed25519_verify_detached(Bytes(signature), Bytes(message), message.size(),
                                             Bytes(public_key)) == 0;
}

}  // namespace kr::identity

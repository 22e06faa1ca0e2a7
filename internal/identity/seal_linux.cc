/*
 * Seals bytes with a key that MachineKey derives anew for each call, so no key is stored. Seal and
 * Unseal share the blob layout of nonce, ciphertext and tag, and both wipe the key right after its
 * one use. Unseal gives the same error for a short blob as for one that fails authentication,
 * while errors of the key derivation pass through as they are.
 */
#include "internal/identity/seal.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include "internal/base/files.h"

namespace kr::identity {
namespace {

// This text enters the key derivation: with another value, blobs sealed before no longer open.
constexpr std::string_view kInfo = "kestavine-remote/seal/v1";

base::Result<std::string> MachineKey(const std::string& machine_id_path) {
  auto id = base::ReadFile(machine_id_path);
  if (!id.ok()) return id.status();
  std::string text = *id;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // An empty ID would give the same key on every machine whose file is empty.
  if (text.empty()) return base::Status::Error("identity: empty machine id in " + machine_id_path);

  std::string key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES, '\0');
  size_t len = key.size();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // The chain stops at the first step that fails, a null context included, and the free below
  // accepts null.
  const bool ok =
      pctx && EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_key(pctx, reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(text.size())) > 0 &&
      EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(kInfo.data()),
                                  static_cast<int>(kInfo.size())) > 0 &&
      EVP_PKEY_derive(pctx, reinterpret_cast<unsigned char*>(key.data()), &len) > 0;
  EVP_PKEY_CTX_free(pctx);
  if (!ok || len != key.size()) return base::Status::Error("identity: key derivation failed");
  return key;
}

}  // namespace

base::Result<std::string> Seal(std::string_view plain, const std::string& machine_id_path) {
  auto key = MachineKey(machine_id_path);
  if (!key.ok()) return key.status();
  // The blob is 40 bytes longer than its content: a 32-byte seed gives 24 + 32 + 16 = 72.
  std::string blob(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                       crypto_aead_xchacha20poly1305_ietf_ABYTES,
                   '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
  // The key stays the same for a machine, so each blob needs a fresh nonce; it is stored in front
  // because Unseal needs it.
  randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &clen,
      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr, 0, nullptr,
      nonce, reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  return blob;
}

base::Result<std::string> Unseal(std::string_view blob, const std::string& machine_id_path) {
  const base::Status refused = base::Status::Error("identity: cannot unseal");
  // Below 40 bytes the unsigned subtractions that follow would wrap round to huge sizes.
  if (blob.size() <
      crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return refused;
  }
  auto key = MachineKey(machine_id_path);
  if (!key.ok()) return key.status();
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t clen = blob.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  std::string plain(clen - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long plen = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
      nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, clen, nullptr, 0, nonce,
      reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  if (rc != 0) return refused;
  return plain;
}

}  // namespace kr::identity

// The SPAKE2 exchange and the derivation of its secret.
//
// Points are 32-byte edwards25519 encodings and scalars 32-byte little-endian numbers below the
// group order L, as libsodium's crypto_core_ed25519 and crypto_scalarmult_ed25519 functions take
// them. libsodium multiplies only points of the prime-order subgroup; the peer's point may also
// carry a torsion component, so it is only ever added and subtracted, and multiplied after the
// cofactor has been cleared by doubling.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "internal/pairing/pairing.h"

namespace kr::pairing {
namespace {

using base::Result;
using base::Status;
using Point = std::array<uint8_t, 32>;
using Scalar = std::array<uint8_t, 32>;

consteval Point PointFromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Point p{};
  for (size_t i = 0; i < p.size(); i++) {
    p[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return p;
}

// The masks of RFC 9382, section 6, for edwards25519: M for side A, N for side B.
constexpr Point kM =
    PointFromHex("d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf");
constexpr Point kN =
    PointFromHex("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab");
constexpr Point kIdentity = {1};

[[noreturn]] void Die(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

// Initialises libsodium and checks the masks, once.
void Init() {
  static const bool ready = [] {
    if (sodium_init() < 0) Die("pairing: cannot initialise libsodium");
    if (crypto_core_ed25519_is_valid_point(kM.data()) != 1 ||
        crypto_core_ed25519_is_valid_point(kN.data()) != 1) {
      Die("pairing: invalid SPAKE2 constant");
    }
    return true;
  }();
  (void)ready;
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool IsIdentity(const Point& p) { return sodium_memcmp(p.data(), kIdentity.data(), 32) == 0; }

// n·P for P in the prime-order subgroup, the identity included. libsodium reports a zero scalar,
// an identity input and an identity result as failures; each means that the product is the
// identity.
Point Mul(const Scalar& n, const Point& p) {
  Point out;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), n.data(), p.data()) != 0) return kIdentity;
  return out;
}

// n·G for the base point G; a zero scalar gives the identity as above.
Point MulBase(const Scalar& n) {
  Point out;
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), n.data()) != 0) return kIdentity;
  return out;
}

// Addition and subtraction of points already known to be on the curve, which cannot fail.
Point Add(const Point& p, const Point& q) {
  Point out;
  if (crypto_core_ed25519_add(out.data(), p.data(), q.data()) != 0) {
    Die("pairing: edwards25519 addition failed");
  }
  return out;
}

Point Sub(const Point& p, const Point& q) {
  Point out;
  if (crypto_core_ed25519_sub(out.data(), p.data(), q.data()) != 0) {
    Die("pairing: edwards25519 subtraction failed");
  }
  return out;
}

// 8·P by three doublings: a point of the prime-order subgroup, the identity for small order.
Point TimesCofactor(const Point& p) {
  Point out = Add(p, p);
  out = Add(out, out);
  return Add(out, out);
}

// The peer's message as a point: it must be the canonical encoding of a curve point. libsodium
// decodes some non-canonical encodings (a y of p or more, a zero x with the sign bit set), so
// the point is re-encoded, by adding the identity, and compared with the bytes received.
bool DecodeCanonical(std::string_view msg, Point& out) {
  if (msg.size() != out.size()) return false;
  std::memcpy(out.data(), msg.data(), out.size());
  Point again;
  return crypto_core_ed25519_add(again.data(), out.data(), kIdentity.data()) == 0 &&
         sodium_memcmp(again.data(), out.data(), out.size()) == 0;
}

// Appends one transcript item preceded by its length as an 8-byte little-endian number.
void AppendItem(std::string& tt, std::string_view item) {
  uint64_t n = item.size();
  for (int i = 0; i < 8; i++) {
    tt.push_back(static_cast<char>(n & 0xff));
    n >>= 8;
  }
  tt.append(item);
}

std::string_view View(const std::array<uint8_t, 32>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

// KcA ‖ KcB = HKDF-SHA256(Ka, info "ConfirmationKeys"). An absent salt means HashLen zero bytes
// (RFC 5869, section 2.2); they are passed explicitly.
Status ConfirmationKeys(const std::array<uint8_t, 16>& ka, std::array<uint8_t, 32>& out) {
  static constexpr std::string_view kInfo = "ConfirmationKeys";
  static constexpr std::array<uint8_t, 32> kSalt{};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), kSalt.data(), kSalt.size()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ka.data(), ka.size()) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), Bytes(kInfo), kInfo.size()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    return Status::Error("pairing: cannot derive confirmation keys");
  }
  return Status::OK();
}

std::array<uint8_t, 32> HmacSha256(const std::array<uint8_t, 16>& key, std::string_view data) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, Bytes(data), data.size());
  std::array<uint8_t, 32> mac;
  crypto_auth_hmacsha256_final(&st, mac.data());
  sodium_memzero(&st, sizeof st);
  return mac;
}

Status BadState() { return Status::Error("pairing: bad state"); }

}  // namespace

Status SystemRandom(std::span<uint8_t> out) {
  Init();
  randombytes_buf(out.data(), out.size());
  return Status::OK();
}

Result<std::string> DeriveSecret(std::string_view purpose, std::string_view device_id,
                                 std::string_view secret) {
  Init();
  std::string salt = "kestavine-remote/pair/v1|";
  salt.append(purpose).append("|").append(device_id);
  std::string out(64, '\0');
  if (crypto_pwhash_scryptsalsa208sha256_ll(Bytes(secret), secret.size(), Bytes(salt), salt.size(),
                                            32768, 8, 1, reinterpret_cast<uint8_t*>(out.data()),
                                            out.size()) != 0) {
    return Status::Error("pairing: scrypt failed");
  }
  return out;
}

Result<Started> Start(Side side, std::string_view secret, std::string_view id_a,
                      const RandomSource& random, std::string_view id_b) {
  Init();
  if (secret.size() != 64) return Status::Error("pairing: secret must be 64 bytes");
  std::array<uint8_t, 64> seed{};
  const Status read = random(seed);
  Started s;
  State& st = s.state;
  crypto_core_ed25519_scalar_reduce(st.x_.data(), seed.data());
  sodium_memzero(seed.data(), seed.size());
  if (!read.ok()) return read;
  crypto_core_ed25519_scalar_reduce(st.w_.data(), Bytes(secret));
  st.side_ = side;
  st.id_a_ = id_a;
  st.id_b_ = id_b;
  st.own_ = Add(MulBase(st.x_), Mul(st.w_, side == Side::kA ? kM : kN));
  st.started_ = true;
  s.msg = View(st.own_);
  return s;
}

State& State::operator=(State&& other) noexcept {
  if (this == &other) return *this;
  Wipe();
  side_ = other.side_;
  w_ = other.w_;
  x_ = other.x_;
  id_a_ = std::move(other.id_a_);
  id_b_ = std::move(other.id_b_);
  own_ = other.own_;
  tt_ = std::move(other.tt_);
  ke_ = other.ke_;
  kc_own_ = other.kc_own_;
  kc_peer_ = other.kc_peer_;
  started_ = other.started_;
  return *this;
}

State::~State() { Wipe(); }

void State::Wipe() {
  sodium_memzero(w_.data(), w_.size());
  sodium_memzero(x_.data(), x_.size());
  sodium_memzero(tt_.data(), tt_.size());
  sodium_memzero(ke_.data(), ke_.size());
  sodium_memzero(kc_own_.data(), kc_own_.size());
  sodium_memzero(kc_peer_.data(), kc_peer_.size());
}

Result<std::string> State::Finish(std::string_view peer_msg) {
  if (!started_ || !tt_.empty()) return BadState();
  const Status invalid = Status::Error("pairing: invalid peer message");
  Point y;
  if (!DecodeCanonical(peer_msg, y) || IsIdentity(TimesCofactor(y))) return invalid;

  // K = 8·x·(Y − w·Q), computed as x·(8·(Y − w·Q)) so that libsodium multiplies a point of the
  // prime-order subgroup.
  const Point& q = side_ == Side::kA ? kN : kM;
  Point k = Mul(x_, TimesCofactor(Sub(y, Mul(w_, q))));
  if (IsIdentity(k)) return invalid;

  std::string tt;
  AppendItem(tt, id_a_);
  AppendItem(tt, id_b_);
  AppendItem(tt, side_ == Side::kA ? View(own_) : peer_msg);
  AppendItem(tt, side_ == Side::kA ? peer_msg : View(own_));
  AppendItem(tt, View(k));
  AppendItem(tt, View(w_));
  sodium_memzero(k.data(), k.size());

  std::array<uint8_t, 32> h;
  crypto_hash_sha256(h.data(), Bytes(tt), tt.size());
  std::array<uint8_t, 16> ke, ka;
  std::memcpy(ke.data(), h.data(), 16);
  std::memcpy(ka.data(), h.data() + 16, 16);
  std::array<uint8_t, 32> kc;
  const Status derived = ConfirmationKeys(ka, kc);
  sodium_memzero(h.data(), h.size());
  sodium_memzero(ka.data(), ka.size());
  if (!derived.ok()) {
    sodium_memzero(tt.data(), tt.size());
    sodium_memzero(ke.data(), ke.size());
    return derived;
  }

  const bool a = side_ == Side::kA;
  std::memcpy(kc_own_.data(), kc.data() + (a ? 0 : 16), 16);
  std::memcpy(kc_peer_.data(), kc.data() + (a ? 16 : 0), 16);
  sodium_memzero(kc.data(), kc.size());
  ke_ = ke;
  sodium_memzero(ke.data(), ke.size());
  tt_ = std::move(tt);
  return std::string(View(HmacSha256(kc_own_, tt_)));
}

Status State::Verify(std::string_view peer_confirm) const {
  if (tt_.empty()) return BadState();
  const std::array<uint8_t, 32> want = HmacSha256(kc_peer_, tt_);
  if (peer_confirm.size() != want.size() ||
      sodium_memcmp(want.data(), peer_confirm.data(), want.size()) != 0) {
    return Status::Error("pairing: key confirmation failed");
  }
  return Status::OK();
}

std::string State::Ke() const {
  if (tt_.empty()) return "";
  return std::string(reinterpret_cast<const char*>(ke_.data()), ke_.size());
}

}  // namespace kr::pairing

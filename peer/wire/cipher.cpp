/*
 * Seals and opens tunnel packets in two formats: control messages through libsodium's secretbox,
 * data packets through OpenSSL's AES-256-GCM. Encrypt marshals the header into the output area
 * first and then reads the nonce from there, so a header must not be used twice under one key.
 * Decrypt lets decryptResult choose where the plaintext goes and marks it opened only after the
 * tag has verified. Data ciphers keep keyed contexts in one pool per direction, and a lease takes
 * one out for the length of a packet, which lets const methods run on several threads.
 */
#include "peer/wire/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>

#include "lib/base/log.hpp"
#include "lib/base/sodium.hpp"

namespace peer {
namespace {

// Packet sizes are computed with dataCipherOverhead, but this many tag bytes are written and read,
// so the two must stay equal.
constexpr std::size_t gcmTagSize = 16;

// opensslError takes the oldest error off OpenSSL's queue of this thread as text.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  // Further entries of the same failure are dropped, so the next call on this thread cannot report
  // a stale one.
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// aes256GCM is the algorithm, fetched once for the process and never freed.
const EVP_CIPHER* aes256GCM() {
  // A local static is initialised once even when several threads arrive together. If the fetch
  // fails, the check below ends the process, so callers never see null.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) lib::Fatalf("Failed to create new cipher: {}", opensslError());
  return cipher;
}

// Treats both areas as half-open ranges, which share a byte when each begins before the other
// ends. Offsets 0-50 and 50-90 only touch and do not overlap; 20-70 and 0-90 do.
bool overlaps(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.empty() || b.empty()) return false;
  // std::less orders pointers into unrelated arrays consistently, which the built-in comparison
  // does not promise.
  std::less<const std::uint8_t*> before;
  return before(a.data(), b.data() + b.size()) && before(b.data(), a.data() + a.size());
}

}  // namespace

std::uint8_t* decryptResult::target(std::span<const std::uint8_t> packet,
                                    std::span<std::uint8_t> out, std::size_t n) {
  // With n = 100, an area of 99 bytes is passed over for a buffer owned by the result, and one of
  // 100 is used.
  if (out.size() < n) {
    owned = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    return owned.get();
  }
  // Only the n bytes that will be written count, so packet and out may share one receive buffer as
  // long as those bytes lie outside the packet.
  return overlaps(packet, out.first(n)) ? nullptr : out.data();
}

// ----- controlCipher -----

controlCipher::~controlCipher() { sodium_memzero(sharedKey.data(), sharedKey.size()); }

lib::Result<std::shared_ptr<const controlCipher>> newControlCipher(
    std::span<const std::uint8_t> localPrivKey, std::span<const std::uint8_t> peerPubKey) {
  // libsodium takes bare pointers and reads 32 bytes whatever the span holds, so both lengths are
  // checked before it is called.
  if (localPrivKey.size() != crypto_box_SECRETKEYBYTES) {
    return lib::Errorf("invalid private key length: {}", localPrivKey.size());
  }
  if (peerPubKey.size() != crypto_box_PUBLICKEYBYTES) {
    return lib::Errorf("invalid public key length: {}", peerPubKey.size());
  }
  if (!lib::SodiumReady()) return lib::Error::New("libsodium could not be initialised");
  // The constructor is private and open to this friend only, which rules out std::make_shared.
  std::shared_ptr<controlCipher> c(new controlCipher());
  // beforenm refuses public keys of small order, whose shared secret is all zeros.
  if (crypto_box_beforenm(c->sharedKey.data(), peerPubKey.data(), localPrivKey.data()) != 0) {
    return lib::Error::New("invalid public key");
  }
  return std::shared_ptr<const controlCipher>(std::move(c));
}

std::span<std::uint8_t> controlCipher::Encrypt(const Header& h, std::span<const std::uint8_t> data,
                                               std::span<std::uint8_t> out) const {
  // A 194-byte message needs 194 + 24 + 16 = 234 bytes.
  const std::size_t size = data.size() + controlHeaderSize + controlCipherOverhead;
  // The header is written before data is read, so a message lying under it would be sealed
  // damaged.
  if (out.size() < size || overlaps(data, out.first(size))) return {};
  std::span<std::uint8_t> packet = out.first(size);
  h.Marshal(packet);
  // The nonce is read from the packet itself, and out may still hold bytes of an earlier packet,
  // so its last 12 bytes are cleared explicitly.
  std::fill(packet.begin() + headerSize, packet.begin() + controlHeaderSize, 0);
  crypto_secretbox_detached(packet.data() + controlHeaderSize + controlCipherOverhead,
                            packet.data() + controlHeaderSize, data.data(), data.size(),
                            packet.data(), sharedKey.data());
  return packet;
}

decryptResult controlCipher::Decrypt(std::span<const std::uint8_t> packet,
                                     std::span<std::uint8_t> out) const {
  decryptResult r;
  // Keeps the subtraction below from wrapping around. Exactly 40 bytes pass and give n = 0, an
  // empty message.
  if (packet.size() < controlHeaderSize + controlCipherOverhead) return r;
  const std::size_t n = packet.size() - controlHeaderSize - controlCipherOverhead;
  std::uint8_t* dst = r.target(packet, out, n);
  if (dst == nullptr) return r;
  // The tag is checked before anything is decrypted, so a failure writes nothing.
  if (crypto_secretbox_open_detached(dst, packet.data() + controlHeaderSize + controlCipherOverhead,
                                     packet.data() + controlHeaderSize, n, packet.data(),
                                     sharedKey.data()) != 0) {
    // A fresh result is returned because r may already own a buffer from target, which is dropped
    // here.
    return decryptResult();
  }
  r.succeed(dst, n);
  return r;
}

// ----- dataCipher -----

// lease holds one context of a pool for one packet and puts it back when it ends. A thread
// looks first at the slot it used last, so threads tend to keep to slots of their own.
class dataCipher::lease {
 public:
  // Claims a context by swapping null into its slot, so no two leases hold the same one. The
  // acquire pairs with the release in the destructor, making the previous user's writes to the
  // context visible. With hint 2 the slots are tried in the order 2, 3, 0, 1.
  lease(const dataCipher& c, bool seal) : cipher(c), pool(seal ? c.sealCtx : c.openCtx) {
    for (std::size_t i = 0; i < poolSize; ++i) {
      const std::size_t s = (hint + i) % poolSize;
      ctx = pool[s].ctx.exchange(nullptr, std::memory_order_acquire);
      if (ctx != nullptr) {
        hint = s;
        return;
      }
    }
    // All contexts are in use by other threads: this packet gets a fresh one.
    ctx = cipher.newContext(seal);
  }

  ~lease() {
    if (ctx == nullptr) return;
    for (std::size_t i = 0; i < poolSize; ++i) {
      // Reset in each round, because a failed exchange stores the slot's current value in it.
      EVP_CIPHER_CTX* empty = nullptr;
      // Any empty slot will do, not just the one the context came from: all contexts of a pool
      // have the same key and direction.
      if (pool[(hint + i) % poolSize].ctx.compare_exchange_strong(
              empty, ctx, std::memory_order_release, std::memory_order_relaxed)) {
        return;
      }
    }
    EVP_CIPHER_CTX_free(ctx);  // the pool is full again; this was a spare
  }

  // A copy would put the same context back twice.
  lease(const lease&) = delete;
  lease& operator=(const lease&) = delete;

  EVP_CIPHER_CTX* get() const { return ctx; }

 private:
  // Shared by all leases of a thread, whatever their cipher or direction. It only says where the
  // search starts.
  static thread_local std::size_t hint;

  const dataCipher& cipher;
  ctxPool& pool;
  EVP_CIPHER_CTX* ctx = nullptr;
};

thread_local std::size_t dataCipher::lease::hint = 0;

dataCipher::dataCipher(std::span<const std::uint8_t, 32> k) {
  // The key must be in place before the loop, since newContext reads it from the member.
  std::copy(k.begin(), k.end(), key.begin());
  for (ctxPool* pool : {&sealCtx, &openCtx}) {
    for (ctxSlot& slot : *pool) {
      EVP_CIPHER_CTX* ctx = newContext(pool == &sealCtx);
      if (ctx == nullptr) lib::Fatalf("Failed to create new GCM: {}", opensslError());
      // Relaxed is enough, as no other thread can reach the slots before the constructor returns.
      slot.ctx.store(ctx, std::memory_order_relaxed);
    }
  }
}

// No lease may be alive any more, since it refers to the pool and would put its context back into
// it.
dataCipher::~dataCipher() {
  for (ctxPool* pool : {&sealCtx, &openCtx}) {
    for (ctxSlot& slot : *pool) EVP_CIPHER_CTX_free(slot.ctx.load(std::memory_order_acquire));
  }
  OPENSSL_cleanse(key.data(), key.size());
}

// newContext makes a context keyed for one direction: the key schedule is done here, and each
// packet then only sets its nonce.
EVP_CIPHER_CTX* dataCipher::newContext(bool seal) const {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  // The nonce stays unset here. The two lengths are checked because Encrypt and Decrypt pass bare
  // pointers and rely on a 12-byte nonce and a 16-byte tag.
  if (EVP_CipherInit_ex2(ctx, aes256GCM(), key.data(), nullptr, seal ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_get_iv_length(ctx) != static_cast<int>(dataHeaderSize) ||
      EVP_CIPHER_CTX_get_tag_length(ctx) != static_cast<int>(gcmTagSize)) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

std::shared_ptr<const dataCipher> newDataCipherFromKey(std::span<const std::uint8_t, 32> key) {
  aes256GCM();
  return std::shared_ptr<const dataCipher>(new dataCipher(key));
}

std::shared_ptr<const dataCipher> newDataCipher() {
  if (!lib::SodiumReady()) {
    lib::Fatalf("Failed to read random data: {}", "libsodium could not be initialised");
  }
  std::array<std::uint8_t, 32> key;
  randombytes_buf(key.data(), key.size());
  std::shared_ptr<const dataCipher> c = newDataCipherFromKey(key);
  // The cipher has its own copy of the key, so the one on the stack is wiped.
  sodium_memzero(key.data(), key.size());
  return c;
}

std::span<std::uint8_t> dataCipher::Encrypt(const Header& h, std::span<const std::uint8_t> data,
                                            std::span<std::uint8_t> out) const {
  const std::size_t size = dataHeaderSize + data.size() + dataCipherOverhead;
  // OpenSSL takes lengths as int, hence the upper bound.
  if (data.size() > INT_MAX || out.size() < size || overlaps(data, out.first(size))) return {};
  lease ctx(*this, true);
  if (ctx.get() == nullptr) return {};
  std::span<std::uint8_t> packet = out.first(size);
  h.Marshal(packet);
  std::uint8_t* ct = packet.data() + dataHeaderSize;
  int len = 0;
  int last = 0;
  // Null for cipher and key keeps the key schedule and sets only the nonce. The tag can be fetched
  // only after the final call, which completes it.
  if (EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, packet.data(), nullptr) != 1 ||
      (!data.empty() &&
       EVP_EncryptUpdate(ctx.get(), ct, &len, data.data(), static_cast<int>(data.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagSize),
                          ct + data.size()) != 1) {
    ERR_clear_error();
    // What was written so far lacks a valid tag, so the whole packet area is zeroed.
    OPENSSL_cleanse(packet.data(), packet.size());
    return {};
  }
  return packet;
}

decryptResult dataCipher::Decrypt(std::span<const std::uint8_t> packet,
                                  std::span<std::uint8_t> out) const {
  decryptResult r;
  // Bounding the whole packet also bounds n, which is cast to int below.
  if (packet.size() < dataHeaderSize + dataCipherOverhead || packet.size() > INT_MAX) return r;
  const std::size_t n = packet.size() - dataHeaderSize - dataCipherOverhead;
  std::uint8_t* dst = r.target(packet, out, n);
  if (dst == nullptr) return r;
  std::array<std::uint8_t, gcmTagSize> tag;
  // The tag is copied out because the control call takes a non-const pointer, while packet is
  // read-only.
  std::copy_n(packet.data() + dataHeaderSize + n, tag.size(), tag.begin());

  lease ctx(*this, false);
  if (ctx.get() == nullptr) return decryptResult();
  int len = 0;
  int last = 0;
  // The expected tag must be set before the final call, which compares it. Until that succeeds,
  // the bytes in dst are unverified.
  const bool opened =
      EVP_DecryptInit_ex2(ctx.get(), nullptr, nullptr, packet.data(), nullptr) == 1 &&
      (n == 0 || EVP_DecryptUpdate(ctx.get(), dst, &len, packet.data() + dataHeaderSize,
                                   static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &last) == 1;
  if (!opened) {
    // GCM decrypts before it checks the tag: what was written must not be left behind as if
    // it were a message.
    ERR_clear_error();
    OPENSSL_cleanse(dst, n);
    return decryptResult();
  }
  r.succeed(dst, n);
  return r;
}

// ----- key generation -----

cryptoKeys generateKeys() {
  cryptoKeys k;
  // Both key pairs draw on libsodium's random source, so the library has to be initialised first.
  if (!lib::SodiumReady()) {
    lib::Fatalf("Failed to generate encryption keys: {}", "libsodium could not be initialised");
  }
  if (crypto_box_keypair(k.PubKey.data(), k.PrivKey.data()) != 0) {
    lib::Fatalf("Failed to generate encryption keys: {}", "crypto_box_keypair failed");
  }
  if (crypto_sign_keypair(k.PubSignKey.data(), k.PrivSignKey.data()) != 0) {
    lib::Fatalf("Failed to generate signing keys: {}", "crypto_sign_keypair failed");
  }
  return k;
}

}  // namespace peer

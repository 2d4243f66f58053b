#include "hub/api/password.hpp"

#include <crypt.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "hub/api/errors.hpp"

namespace api {
namespace {

lib::Error checkPlain(std::string_view password) {
  if (password.size() > passwordMax) return ErrPasswordTooLong;
  if (password.find('\0') != std::string_view::npos) return ErrPasswordNUL;
  return {};
}

bool isBcryptHash(std::string_view h) {
  return h.size() == bcryptHashLength &&
         (h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$"));
}

// hashWith runs crypt_r with a crypt_data of its own: it is 32 KiB, too large for a request
// thread's stack, and it holds state derived from the password, so it is wiped afterwards. The
// result is empty when crypt_r failed (it returns a "*0" or "*1" token then).
std::string hashWith(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();  // zeroed, as crypt_r wants it the first time
  std::string plain(password);
  const char* out = crypt_r(plain.c_str(), setting, data.get());
  std::string result;
  if (out != nullptr && out[0] != '*') result = out;
  sodium_memzero(data.get(), sizeof(crypt_data));
  sodium_memzero(plain.data(), plain.size());
  return result;
}

}  // namespace

lib::Result<std::vector<std::uint8_t>> HashPassword(std::string_view password) {
  if (password.empty()) return ErrPasswordEmpty;
  if (lib::Error e = checkPlain(password)) return e;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", bcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return lib::Errorf("bcrypt: making a salt: {}", std::strerror(errno));
  }
  std::string h = hashWith(password, setting);
  if (!isBcryptHash(h)) return lib::Error::New("bcrypt: hashing the password failed");
  return std::vector<std::uint8_t>(h.begin(), h.end());
}

lib::Error CheckPassword(std::span<const std::uint8_t> hash, std::string_view password) {
  if (lib::Error e = checkPlain(password)) return e;
  std::string stored(hash.begin(), hash.end());
  if (!isBcryptHash(stored)) return ErrBadPasswordHash;
  if (password.empty()) return ErrNotAuthorized;
  std::string h = hashWith(password, stored.c_str());
  if (h.size() != bcryptHashLength ||
      sodium_memcmp(h.data(), stored.data(), bcryptHashLength) != 0) {
    return ErrNotAuthorized;
  }
  return {};
}

}  // namespace api

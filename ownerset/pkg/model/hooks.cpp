/*
 * Fills in and protects record fields before they are stored: ids, password hashes and the expiry
 * of a password reset. BeforeCreate supplies ids, while BeforeSave replaces a plain password with
 * its bcrypt hash through HashPassword. IsBcryptHash serves twice, to recognise a password that is
 * already hashed and to check what the crypt library returns.
 */
#include <crypt.h>

#include <chrono>
#include <memory>

#include "ownerset/pkg/model/records.hpp"

namespace ownerset::model {

namespace {
constexpr int kBcryptCost = 10;
constexpr size_t kBcryptMaxPassword = 72;

bool BcryptAlphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}
}  // namespace

void AssignNewID(Uuid& id) {
  if (id.IsNil()) id = Uuid::NewRandom();
}

bool IsBcryptHash(std::string_view text) {
  // The length test must come first, because the indexing below relies on it: 7 characters of
  // prefix and cost, then 53 of salt and digest.
  if (text.size() != 60 ||
      !(text.starts_with("$2a$") || text.starts_with("$2b$") || text.starts_with("$2y$"))) {
    return false;
  }
  if (text[4] < '0' || text[4] > '3' || text[5] < '0' || text[5] > '9' || text[6] != '$') return false;
  for (char c : text.substr(7)) {
    if (!BcryptAlphabet(c)) return false;
  }
  return true;
}

std::expected<std::string, Error> HashPassword(std::string_view password) {
  // bcrypt ignores input past 72 bytes, so longer passwords would match on their beginning alone.
  // The limit counts bytes: 25 characters of three bytes each are already too long.
  if (password.size() > kBcryptMaxPassword) {
    return std::unexpected(Error{"bcrypt: password length exceeds 72 bytes"});
  }
  // The C interface stops at a NUL, so "ab\0cd" would be hashed as "ab".
  if (password.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{"bcrypt: password contains a NUL byte"});
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null pointer for the random bytes lets the library draw them from the system.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return std::unexpected(Error{"bcrypt: cannot make a salt"});
  }
  auto data = std::make_unique<crypt_data>();
  // crypt_rn needs a terminated string, which a string_view does not guarantee.
  std::string pw(password);
  const char* hash = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  if (hash == nullptr || !IsBcryptHash(hash)) {
    return std::unexpected(Error{"bcrypt: hashing failed"});
  }
  // The hash lies inside data, so it is copied before that buffer is freed.
  return std::string(hash);
}

void User::BeforeCreate() { AssignNewID(id); }

std::expected<void, Error> User::BeforeSave() {
  // A record read back from the database carries the stored hash; hashing it
  // again would lock the user out.
  if (password.empty() || IsBcryptHash(password)) return {};
  auto hash = HashPassword(password);
  // On failure the password field keeps its plain value, so the caller must not store the record.
  if (!hash) return std::unexpected(hash.error());
  password = std::move(*hash);
  return {};
}

void ForgetPassword::BeforeCreate(const Time& now) {
  // Replaces an id the caller has set, unlike AssignNewID.
  forgetId = Uuid::NewRandom();
  if (expiredAt.IsZero()) {
    Time utc = now.WithOffset(std::chrono::seconds{0});
    expiredAt = Time(utc.Utc() + std::chrono::hours{24}, utc.Nanos());
  }
}

}  // namespace ownerset::model

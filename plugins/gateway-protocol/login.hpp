#pragma once
// Logins of a session over TCP 4900 (password digest, or account and
// password digests with MD5 or SHA-256) and the logout. Results are API
// codes; dsc_SetLogin_Ex gives 0 for a hash type it does not make.
#include <cstdint>

namespace plugins::gateway {

inline constexpr std::size_t kPasswordLimit = 16;
inline constexpr std::size_t kUserLimit = 16;
inline constexpr std::uint16_t kHashMd5 = 0;
inline constexpr std::uint16_t kHashSha256 = 2;

int dsc_Login(int session, const char* password);
int dsc_SetLogin_Ex(int session, std::uint16_t user_length, const char* user, std::uint16_t hash_type,
                    std::uint16_t selector, const char* password);
// Closes the connection: 1, -5 for a bad session, -12 when not logged in.
int dsc_Logout(int session);

}  // namespace plugins::gateway

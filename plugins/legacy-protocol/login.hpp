#pragma once
// Logins of a session (password, or account and password), the logout, the
// password changes and the SNMP agent record whose credential fields travel
// encrypted. Results are API codes (codes.hpp).
#include <cstdint>

namespace plugins::legacy {

int dsc_Login(int handle, const char* password);
int dsc_SetLogin_Ex(int handle, std::uint16_t user_length, const char* user, std::uint16_t mode,
                    std::uint16_t digest_type, const char* password);
int dsc_Logout(int handle);
int dsc_SetPassword(int handle, const char* password);
int dsc_SetPassword_Ex(int handle, std::uint16_t user_length, const char* user, std::uint16_t mode,
                       std::uint16_t digest_type, const char* current, std::uint16_t second_mode,
                       std::uint16_t block_type, const char* fresh);

inline constexpr std::size_t kSnmpAgentSize = 648;
inline constexpr std::size_t kSnmpCredentialOffsets[4] = {324, 389, 518, 583};
inline constexpr int kSnmpCredentialBlocks = 4;
int dsc_GetSNMPAgent(int handle, std::uint8_t* record);
int dsc_SetSnmpAgent(int handle, std::uint8_t* record);

}  // namespace plugins::legacy

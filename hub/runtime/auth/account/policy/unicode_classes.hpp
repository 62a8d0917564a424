#pragma once

namespace hub::auth::account::policy {

// Unicode general categories Lu, Ll and Nd: letters and decimal digits of
// every script count towards the password policy's character classes.
bool IsUpper(char32_t c);
bool IsLower(char32_t c);
bool IsDigit(char32_t c);

}  // namespace hub::auth::account::policy

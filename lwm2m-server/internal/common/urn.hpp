#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lwm2m::common {

// Checks the endpoint client name a device registers with.
class URNValidator {
 public:
  virtual ~URNValidator() = default;
  virtual std::string GetID() const = 0;
  virtual bool IsValid() const = 0;
};

// "urn:imei:" followed by exactly 15 decimal digits.
class URNIMEI : public URNValidator {
 public:
  explicit URNIMEI(std::string urn) : urn_(std::move(urn)) {}
  // The 15 digits; empty when the name is not valid.
  std::string GetID() const override;
  bool IsValid() const override;

 private:
  std::string urn_;
};

// Fails with "invalid URN format".
std::expected<std::unique_ptr<URNValidator>, std::string> NewURNValidator(std::string_view urn);

}  // namespace lwm2m::common

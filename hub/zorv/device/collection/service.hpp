#pragma once

#include <memory>

#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/bootstrap/service.hpp"

namespace hub::device::collection {

// The embedded device pictures (the folder data/device-images) as files.
class ImagesFS final : public api::FileSystem {
 public:
  std::expected<api::File, std::string> Open(std::string_view name) const override;
};

// Service `device-collection`: publishes the device pictures under
// /_/device-images.
class Service final : public bootstrap::Service {
 public:
  explicit Service(bootstrap::ServiceRootPtr root);
  std::expected<void, std::string> Start() override;
  std::expected<void, std::string> Stop() override { return {}; }

 private:
  bootstrap::ServiceRootPtr root_;
  logging::LoggerPtr logger_;
};

bootstrap::ServicePtr New(const bootstrap::ServiceRootPtr& root);

}  // namespace hub::device::collection

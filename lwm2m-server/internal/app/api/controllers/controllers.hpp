#pragma once

#include <cstddef>
#include <functional>

#include "common/http/router.hpp"
#include "lwm2m-server/internal/app/db/db.hpp"

// The REST API of the device server: the registered clients, LwM2M
// operations on a connected device, uploads and deletions.
namespace lwm2m::controllers {

// The largest file an upload may carry.
inline constexpr std::size_t kMaxUpload = 8 * 1024 * 1024;

// REST requests that may wait for one device at once; more are answered 503
// at once, so that a device that does not answer holds a few of the API's
// threads, not all of them.
inline constexpr int kMaxWaitingPerDevice = 2;

struct Deps {
  db::ReadWrite* db = nullptr;
  // Runs the background removal of a bulk deletion.
  std::function<void(std::function<void()>)> spawn;
};

// The package logger ("package" = "RESTful API").
void SetUp();

// Registers the /clients routes behind their database injector, and HEAD /health.
void Register(common::http::Router& router, const Deps& deps);

}  // namespace lwm2m::controllers

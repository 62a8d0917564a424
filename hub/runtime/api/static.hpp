#pragma once

// Serving files of a FileSystem: StaticFS routes and the WebFS middleware.

#include <memory>
#include <string>

#include "common/http/context.hpp"
#include "hub/runtime/api/engine.hpp"

namespace hub::api {

// The handler of a StaticFS route: the file named by the path parameter
// "filepath"; 404 with an empty body when it does not open.
common::http::HandlerFunc StaticHandler(std::shared_ptr<const FileSystem> fs);

// Serves the request's file and stops the chain when fs->Exists(prefix,
// path); otherwise lets the chain go on.
common::http::HandlerFunc WebFSMiddleware(std::string prefix, std::shared_ptr<const ServeFileSystem> fs);

}  // namespace hub::api

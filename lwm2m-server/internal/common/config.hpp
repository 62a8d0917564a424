#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/log.hpp"

// The program's settings, read once from the environment at start.
namespace lwm2m::common {

struct Config {
  std::string LWM2M_SERVER_HOST = "localhost";
  std::string LWM2M_SERVER_PORT = "5688";
  int LWM2M_CLIENT_CONNECTION_LIFETIME = 20;  // seconds
  std::string LWM2M_BOOTSTRAP_SERVER_HOST = "localhost";
  std::string LWM2M_BOOTSTRAP_SERVER_PORT = "5788";
  std::string LWM2M_API_SERVER_HOST = "localhost";
  std::string API_SERVER_PORT = "8001";
  std::string SORQ_SERVER_HOST = "localhost";
  std::string SORQ_SERVER_PORT = "3000";
  std::string HOST = "0.0.0.0";

  // Host ":" port.
  std::string LWM2M_SERVER;
  std::string LWM2M_BOOTSTRAP_SERVER;
  std::string API_SERVER;
};

// Reads a variable; an empty value counts as unset.
using EnvFunc = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> ProcessEnv(std::string_view name);

// The settings from `env`, logging the two notes about unset host names.
Config Load(const EnvFunc& env, const ::common::log::Logger& log);

// Reads the process environment into the program's settings (package logger
// "common"). Called once before any listener starts.
void SetUp();
const Config& Get();

}  // namespace lwm2m::common

/*
 * Passes the calls of an in-process client straight to the shared broker, with no network
 * connection and no credentials. Subscribing draws an identifier and remembers it under the
 * filter; unsubscribing looks it up again, because the broker is given filter and identifier
 * together. Broker failures are logged and not reported to the caller.
 */
#include "hub/runtime/ipc/client/inline_client.hpp"

#include <chrono>
#include <random>

#include "common/mqtt/broker.hpp"

namespace hub::ipc {

namespace {

// Keeps the in-process subscriptions of different clients on one filter
// apart; no secret, so a time-seeded generator will do.
std::uint32_t NewSubscriptionId() {
  std::mt19937_64 gen(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return std::uniform_int_distribution<std::uint32_t>(1, 2147483647)(gen);
}

}  // namespace

InlineClient::InlineClient(std::shared_ptr<common::mqtt::Broker> broker, logging::LoggerPtr logger)
    : broker_(std::move(broker)), logger_(std::move(logger)) {}

void InlineClient::Publish(std::string_view topic, Payload payload) {
  if (auto published = broker_->Publish(topic, std::move(payload)); !published) {
    logger_->Error(published.error().message);
  }
}

void InlineClient::Subscribe(std::string_view filter, SubscribeCallback callback) {
  std::uint32_t id = NewSubscriptionId();
  record_.insert_or_assign(std::string(filter), id);
  if (auto subscribed = broker_->Subscribe(filter, id, std::move(callback)); !subscribed) {
    logger_->Error(subscribed.error().message);
  }
}

void InlineClient::UnSubscribe(std::string_view filter) {
  // Stays 0 for a filter that is not in record_. NewSubscriptionId draws from 1 upwards, so 0 is
  // never an identifier made here.
  std::uint32_t id = 0;
  if (auto it = record_.find(filter); it != record_.end()) id = it->second;
  if (auto removed = broker_->Unsubscribe(filter, id); !removed) {
    logger_->Error(removed.error().message);
  }
}

}  // namespace hub::ipc

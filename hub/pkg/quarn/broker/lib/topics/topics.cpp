/*
 * Keeps the process-wide registry of topic providers, with "mem" backed by memTopics, and builds
 * each Manager around a provider taken from it.
 */
#include "hub/pkg/quarn/broker/lib/topics/topics.hpp"

#include "hub/pkg/quarn/broker/lib/registry.hpp"
#include "hub/pkg/quarn/broker/lib/topics/mem_topics.hpp"

namespace hub::quarn::topics {

namespace {

lib::ProviderRegistry<TopicsProvider>& Providers() {
  // Constructed on first use, so registrations made during static initialisation do not depend on
  // the order of source files.
  static lib::ProviderRegistry<TopicsProvider> registry(
      "topics", [] { return std::unique_ptr<TopicsProvider>(std::make_unique<memTopics>()); });
  return registry;
}

}  // namespace

void Register(const std::string& name, ProviderFactory factory) { Providers().Register(name, std::move(factory)); }

std::expected<Manager, std::string> NewManager(std::string_view providerName) {
  auto provider = Providers().Make(providerName);
  if (!provider) return std::unexpected(provider.error());
  return Manager(std::move(*provider));
}

}  // namespace hub::quarn::topics

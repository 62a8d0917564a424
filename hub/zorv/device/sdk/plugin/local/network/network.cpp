/*
 * Reads and writes a switch's loop protection through the REST calls listed in its template. Both
 * operations first get that list from RestfulCalls, then send the calls in order to the device's
 * address with its HTTPS token, or an empty one if none is stored. The first failure ends the
 * operation with an error. Writing compares each reply with what was sent; reading decodes each
 * reply into the output.
 */
#include "hub/zorv/device/sdk/plugin/local/network/network.hpp"

#include "hub/zorv/device/sdk/plugin/local/network/restful.hpp"

namespace hub::device::network {

namespace {

std::string WithoutBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

schema::OJson ToJSON(const LoopProtectionOutput& v) {
  schema::OJson j = schema::OJson::object();
  j["code"] = v.code;
  j["result"] = v.result;
  j["loopProtectionSetting"] = schema::ToJSON(v.loopProtectionSetting);
  return j;
}

// For "libArg.restful" the first round steps into "libArg" and cuts seven characters off the path;
// the second finds no dot and returns "restful". The pointer refers into value and is valid only
// as long as it. A member holding JSON null is returned, not treated as absent.
const nlohmann::json* FindPath(const nlohmann::json& value, std::string_view path) {
  const nlohmann::json* at = &value;
  while (true) {
    const size_t dot = path.find('.');
    const std::string_view name = path.substr(0, dot);
    if (!at->is_object()) return nullptr;
    at = common::http::binding_detail::FindMember(*at, name);
    if (at == nullptr) return nullptr;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

// A libArg that is an array, as some templates have, also ends in "path not found", since only
// objects have members.
std::expected<std::vector<Restful>, std::string> RestfulCalls(const schema::LibArgs& libArgs) {
  const nlohmann::json* libArg = FindPath(libArgs, "libArg");
  std::vector<Restful> calls;
  if (libArg == nullptr) return std::unexpected("path not found");
  auto done = ExtractFromMapToStruct(*libArg, "restful", calls);
  if (!done) return std::unexpected(done.error());
  return calls;
}

std::expected<schema::GenericOutput, std::string> SetLoopProtectionSetting(const schema::FeatureParams& p,
                                                                           const schema::LoopProtectionStruct& in) {
  auto calls = RestfulCalls(p.LibArgs);
  if (!calls) return std::unexpected(calls.error());
  // The order of these two members matters because the reply is compared as text. Extra spaces are
  // tolerated, but swapped members or line breaks count as a mismatch.
  schema::OJson payload = schema::OJson::object();
  payload["loopProtectEnable"] = in.enabled;
  payload["detectInterval"] = in.detectInterval;
  const std::string body = payload.dump();
  const std::string token = p.Secrets.httpsToken.value_or("");
  // Calls sent before a failing one are not undone.
  for (const auto& call : *calls) {
    auto reply = restfulApiRequest(kLoopProtectionTimeLimit, call.method, call.url, body, p.Device.ip, token);
    if (reply.error) return std::unexpected(*reply.error);
    // A device confirms the setting by echoing it, possibly with blanks.
    if (WithoutBlanks(reply.body) != WithoutBlanks(body)) {
      return std::unexpected("the response is " + reply.body + ". And payload is " + body);
    }
  }
  return schema::MakeOutput(schema::kCodeSuccess);
}

std::expected<LoopProtectionOutput, std::string> GetLoopProtectionSetting(const schema::FeatureParams& p,
                                                                          const schema::NilInput&) {
  auto calls = RestfulCalls(p.LibArgs);
  if (!calls) return std::unexpected(calls.error());
  const std::string token = p.Secrets.httpsToken.value_or("");
  // With several calls the last reply decides the setting; with an empty list it stays {false, 0}.
  LoopProtectionOutput out;
  for (const auto& call : *calls) {
    auto reply = restfulApiRequest(kLoopProtectionTimeLimit, call.method, call.url, "", p.Device.ip, token);
    if (reply.error) return std::unexpected(*reply.error);
    DeviceLoopProtectionSchema setting;
    auto decoded = common::http::DecodeJSON(reply.body, setting);
    if (!decoded) return std::unexpected(decoded.error().message);
    out.loopProtectionSetting.enabled = setting.loopProtectEnable;
    out.loopProtectionSetting.detectInterval = setting.detectInterval;
  }
  out.code = schema::kCodeSuccess;
  out.result = schema::ResultText(schema::kCodeSuccess);
  return out;
}

}  // namespace hub::device::network

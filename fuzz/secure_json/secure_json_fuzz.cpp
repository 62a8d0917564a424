// The secure client's JSON getters over arbitrary reply text, and the body
// writers over an arbitrary buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "plugins/secure-client/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s = plugins::secure;
  // The copy adds the terminating zero that the getters need; a zero byte inside the input ends
  // the text early for them.
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* json = text.c_str();
  // Small on purpose of the bounds: any string of 64 bytes or more cannot fit with its terminator.
  char out[64];
  std::int32_t number = 0;
  std::uint8_t flag = 0;
  double real = 0;
  std::size_t length = 0;
  for (const char* path : {"data", "data.a", "data.a.b", "error.code", "a"}) {
    s::sdsc_JsonGetString(json, path, sizeof out, out);
    s::sdsc_JsonGetInt(json, path, &number);
    s::sdsc_JsonGetBool(json, path, &flag);
    s::sdsc_JsonGetArrayCount(json, path, &number);
    s::sdsc_JsonGetArrayString(json, path, 1, sizeof out, out);
    s::sdsc_JsonGetArrayNumber(json, path, 0, &real);
    s::sdsc_JsonGetArrayItemString(json, path, "x.y", 0, sizeof out, out);
    s::sdsc_JsonGetArrayItemInt(json, path, "x", 1, &number);
    s::sdsc_JsonGetArrayItemBool(json, path, "x", 0, &flag);
    s::sdsc_JsonGetText(json, path, &length, sizeof out, out);
  }
  s::sdsc_JsonRootArrayCount(json, &number);
  s::sdsc_JsonRootArrayGetText(json, 0, "a", &length, sizeof out, out);
  s::sdsc_JsonRootArrayGetString(json, 1, "a.b", &length, sizeof out, out);
  s::sdsc_JsonRootArrayGetInt(json, 0, "a", &number);
  s::sdsc_JsonRootArrayGetBool(json, 0, "a", &flag);
  char buffer[256];
  // Text beyond 255 characters is cut, so the writers below can start from JSON that breaks off in
  // the middle.
  std::snprintf(buffer, sizeof buffer, "%s", json);
  s::sdsc_JsonDotSetString(buffer, sizeof buffer, "a.b", "v");
  // Inserts the full text rather than the cut copy, so the object can be larger than the buffer it
  // goes into.
  s::sdsc_JsonSetObject(buffer, sizeof buffer, "o", json);
  const char* texts[] = {json, ""};
  // The second element is an empty text, which is not valid JSON by itself.
  s::sdsc_JsonDotSetObjectArray(buffer, sizeof buffer, "l", 2, texts);
  return 0;
}

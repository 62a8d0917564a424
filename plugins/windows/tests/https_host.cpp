// A Windows host of the secure client's HTTPS exchanges (WinHTTP) for the
// comparison with the Linux form:
//   https_host <pin or -> <method> <url> [<pin or -> <method> <url>]...
// reads the settings named by the environment, then runs each JSON request
// with that pin (method numbers as sdsc_HttpRequest's) and prints
// "request <n> <result> <status> <reply>" per request.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugins/secure-client/http.hpp"

int main(int argc, char** argv) {
  using namespace plugins::secure;
  if (argc < 4 || (argc - 1) % 3 != 0) {
    std::fprintf(stderr, "usage: https_host <pin or -> <method> <url> ...\n");
    return 2;
  }
  std::printf("init %d\n", sdsc_HttpInit());
  HttpSettings base = sdsc_HttpSettings();
  for (int i = 1, n = 0; i + 2 < argc; i += 3, ++n) {
    HttpSettings settings = base;
    if (std::strcmp(argv[i], "-") != 0) settings.pinned_public_key = argv[i];
    sdsc_HttpSetSettings(settings);
    char reply[8192] = "";
    std::int32_t status = 0;
    int result = sdsc_HttpRequest(std::atoi(argv[i + 1]), argv[i + 2], 1, "https", nullptr, nullptr, "", reply,
                                  sizeof reply, &status, 0, 0);
    std::printf("request %d %d %d %s\n", n, result, static_cast<int>(status), result == 1 ? reply : "");
  }
  std::fflush(stdout);
  return 0;
}

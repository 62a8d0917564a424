// A Windows host of the secure client's HTTPS exchanges (WinHTTP) for the
// comparison with the Linux form:
//   https_host <upload file> <download file> <pin or -> <operation> <url> ...
// reads the settings named by the environment, then runs each operation
// with that pin: a JSON request (method numbers as sdsc_HttpRequest's), "D"
// a download into the download file, "U" the file upload and "C" the
// configuration upload (value 5) of the upload file. Prints one line per
// operation: "<n> <result> <status> <reply, or the size of the download
// file (-1: none)>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugins/secure-client/http.hpp"

int main(int argc, char** argv) {
  using namespace plugins::secure;
  if (argc < 6 || (argc - 3) % 3 != 0) {
    std::fprintf(stderr,
                 "usage: https_host <upload file> <download file> <pin or -> <operation> <url> ...\n");
    return 2;
  }
  const char* upload = argv[1];
  const char* download = argv[2];
  std::printf("init %d\n", sdsc_HttpInit());
  HttpSettings base = sdsc_HttpSettings();
  for (int i = 3, n = 0; i + 2 < argc; i += 3, ++n) {
    HttpSettings settings = base;
    if (std::strcmp(argv[i], "-") != 0) settings.pinned_public_key = argv[i];
    sdsc_HttpSetSettings(settings);
    const std::string operation = argv[i + 1];
    const char* url = argv[i + 2];
    char reply[8192] = "";
    std::int32_t status = 0;
    int result = 0;
    if (operation == "D") {
      result = sdsc_HttpDownload(url, 1, "https", download, &status);
      long size = -1;
      if (std::FILE* f = std::fopen(download, "rb")) {
        std::fseek(f, 0, SEEK_END);
        size = std::ftell(f);
        std::fclose(f);
      }
      std::snprintf(reply, sizeof reply, "%ld", size);
    } else if (operation == "U") {
      result = sdsc_HttpUploadFile(url, 1, "https", "Content-Type: application/json", nullptr, upload, reply,
                                   sizeof reply, &status);
    } else if (operation == "C") {
      result = sdsc_HttpUploadConfig(url, 1, "https", "Content-Type: application/json", nullptr, upload, 5,
                                     reply, sizeof reply, &status, 1);
    } else {
      result = sdsc_HttpRequest(std::atoi(operation.c_str()), url, 1, "https", nullptr, nullptr, "", reply,
                                sizeof reply, &status, 0, 0);
    }
    std::printf("%d %d %d %s\n", n, result, static_cast<int>(status),
                result == 1 || operation == "D" ? reply : "");
  }
  std::fflush(stdout);
  return 0;
}

#pragma once
// Runs a Windows program of the cross build (plugins/windows) under wine64
// from a Linux test case, for the comparisons of the DLLs with their Linux
// twins. The target defines PLUGINS_WINE64, PLUGINS_WINESERVER and
// PLUGINS_WINE_PREFIX (one prefix for every comparison of the build).
//
// Wine's sockets belong to its server, which lives in the network namespace
// it was started in: every run stops a server left from another case (and
// waits until it has gone) before and after its program. Runs of all cases
// take turns on a lock beside the prefix, so that no case stops the server
// of another one running in parallel.
#include <string>

#include "common/testing/netlab.hpp"

namespace plugins::wine {

// `environment`: assignments for the program ("NAME=value ..."), may be
// empty; `program`: the Windows program and its arguments as shell words.
// The program's standard output, then its standard error (the library's
// reports, such as a refused settings file, show in a failed comparison).
inline std::string Run(const std::string& environment, const std::string& program) {
  const std::string prefix = PLUGINS_WINE_PREFIX;
  const std::string wine = "WINEPREFIX=" + prefix + " WINEDEBUG=-all ";
  const std::string stop =
      wine + PLUGINS_WINESERVER + " -k 2>/dev/null; " + wine + PLUGINS_WINESERVER + " -w 2>/dev/null; ";
  // The standard error follows the output whole, each line marked.
  const std::string errors = prefix + ".stderr";
  return common::testing::ShellOutput("(flock 9; " + stop + wine + environment + " " + PLUGINS_WINE64 + " " +
                                      program + " 2>" + errors + "; sed 's/^/stderr: /' " + errors + "; " +
                                      stop + ") 9>" + prefix + ".lock");
}

}  // namespace plugins::wine

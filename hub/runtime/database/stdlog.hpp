#pragma once

#include <string_view>

namespace hub::database {

// The database layer's diagnostics do not go to application.log: StdLog
// writes one line to standard error prefixed with the local date and time,
// StdOut one plain line to standard output. Each line is one write, so lines
// of several tasks do not interleave.
void StdLog(std::string_view message);
void StdOut(std::string_view message);
// One line to standard output prefixed with the local date and time.
void StdOutStamped(std::string_view message);

}  // namespace hub::database

#pragma once

#include <string>

namespace common::testing {

// Runs a shell command in the calling thread's network namespace; returns
// its exit status, or -1 when it could not run.
int Shell(const std::string& command);
// The same, returning what the command wrote to standard output.
std::string ShellOutput(const std::string& command);

// A second network namespace beside the test's own ("the far side"), for
// peers that must sit on another link than the code under test: the two are
// joined by veth pairs, and the test lays out addresses, bridges and routes
// with `ip` on either side. The namespace lives as long as the object.
class NetLab {
 public:
  NetLab();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // Empty when the far namespace exists, else what failed.
  const std::string& error() const { return error_; }

  // Runs a shell command in the far namespace.
  int Far(const std::string& command) const;
  std::string FarOutput(const std::string& command) const;

  // Moves the calling thread into the far namespace; sockets it opens
  // afterwards live there. For threads that serve as far peers.
  bool EnterFar() const;

  // A veth pair: `near` in the caller's namespace, `far` in the far one,
  // both up. Returns false when `ip` refused.
  bool Link(const std::string& near, const std::string& far) const;

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace common::testing

#include "common/testing/netlab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace common::testing {

int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

NetLab::NetLab() {
  // A thread of its own makes the namespace, so the caller's stays as it is;
  // the descriptor keeps it alive after the thread ends.
  std::thread([this] {
    if (unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = std::string("open own namespace: ") + std::strerror(errno);
      return;
    }
    if (Shell("ip link set lo up") != 0) error_ = "cannot bring up lo in the far namespace";
  }).join();
}

NetLab::~NetLab() {
  if (fd_ >= 0) close(fd_);
}

bool NetLab::EnterFar() const { return fd_ >= 0 && setns(fd_, CLONE_NEWNET) == 0; }

int NetLab::Far(const std::string& command) const {
  int status = -1;
  std::thread([&] {
    if (EnterFar()) status = Shell(command);
  }).join();
  return status;
}

std::string NetLab::FarOutput(const std::string& command) const {
  std::string out;
  std::thread([&] {
    if (EnterFar()) out = ShellOutput(command);
  }).join();
  return out;
}

bool NetLab::Link(const std::string& near, const std::string& far) const {
  // The peer is made in the far namespace and handed to the calling
  // thread's (named by its thread id).
  std::string pid = std::to_string(gettid());
  if (Far("ip link add " + far + " type veth peer name " + near + " netns " + pid) != 0) return false;
  return Far("ip link set " + far + " up") == 0 && Shell("ip link set " + near + " up") == 0;
}

}  // namespace common::testing

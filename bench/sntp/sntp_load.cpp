// SNTP requests per second that a time server answers on the loopback
// address: several client sockets, each on a thread of its own, keep a fixed
// number of requests in flight; an answer is counted when its originate time
// stamp is one this socket sent and not yet seen, and answered with the next
// request. A request unanswered for 200 ms is counted lost and replaced, so
// that a server that drops keeps being offered the same load.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Settings {
  std::vector<std::uint16_t> ports;
  std::vector<std::string> names;
  unsigned sockets = 4;
  unsigned window = 16;
  double seconds = 5;
  int repeat = 3;
};

struct Counts {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t lost = 0;
};

// One client socket's loop for `seconds`.
Counts Drive(std::uint16_t port, const Settings& s, unsigned index) {
  Counts c;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return c;
  std::uint64_t next = static_cast<std::uint64_t>(index) << 40;
  std::unordered_map<std::uint64_t, Clock::time_point> inFlight;
  std::uint8_t request[48]{};
  request[0] = 0x23;  // version 4, client
  auto send = [&] {
    std::uint64_t stamp = ++next;
    for (int i = 0; i < 8; ++i) request[40 + i] = static_cast<std::uint8_t>(stamp >> (56 - 8 * i));
    if (::send(fd, request, sizeof request, 0) == sizeof request) {
      inFlight.emplace(stamp, Clock::now());
      ++c.sent;
    }
  };
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  for (unsigned i = 0; i < s.window; ++i) send();
  std::uint8_t answer[512];
  auto lastSweep = Clock::now();
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      auto n = ::recv(fd, answer, sizeof answer, 0);
      if (n == 48) {
        std::uint64_t stamp = 0;
        for (int i = 0; i < 8; ++i) stamp = stamp << 8 | answer[24 + i];
        if (inFlight.erase(stamp) == 1) {
          ++c.answered;
          send();
        }
      }
    }
    auto now = Clock::now();
    if (now - lastSweep >= 50ms) {
      lastSweep = now;
      for (auto it = inFlight.begin(); it != inFlight.end();) {
        if (now - it->second >= 200ms) {
          it = inFlight.erase(it);
          ++c.lost;
          send();
        } else {
          ++it;
        }
      }
    }
  }
  // Answers still on their way count as answered, the rest as lost.
  auto drain = Clock::now() + 200ms;
  while (!inFlight.empty() && Clock::now() < drain) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    auto n = ::recv(fd, answer, sizeof answer, 0);
    if (n != 48) continue;
    std::uint64_t stamp = 0;
    for (int i = 0; i < 8; ++i) stamp = stamp << 8 | answer[24 + i];
    if (inFlight.erase(stamp) == 1) ++c.answered;
  }
  c.lost += inFlight.size();
  ::close(fd);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  CLI::App app{"SNTP requests per second answered by time servers on the loopback address"};
  app.add_option("--port", s.ports, "a server's UDP port (repeatable)")->required();
  app.add_option("--name", s.names, "its name in the output (repeatable, in the order of --port)");
  app.add_option("--sockets", s.sockets, "client sockets, each on a thread of its own")->check(CLI::Range(1, 256));
  app.add_option("--window", s.window, "requests in flight per socket")->check(CLI::Range(1, 4096));
  app.add_option("--seconds", s.seconds, "length of one run");
  app.add_option("--repeat", s.repeat, "runs per server")->check(CLI::Range(1, 100));
  CLI11_PARSE(app, argc, argv);

  fmt::print("SNTP requests answered ({} sockets x {} in flight, {} s per run)\n", s.sockets, s.window, s.seconds);
  for (std::size_t k = 0; k < s.ports.size(); ++k) {
    std::string name = k < s.names.size() ? s.names[k] : fmt::format("port {}", s.ports[k]);
    std::vector<double> rates;
    Counts all;
    for (int r = 0; r < s.repeat; ++r) {
      std::vector<Counts> counts(s.sockets);
      auto start = Clock::now();
      {
        std::vector<std::jthread> threads;
        for (unsigned i = 0; i < s.sockets; ++i) {
          threads.emplace_back([&, i] { counts[i] = Drive(s.ports[k], s, i); });
        }
      }
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      Counts run;
      for (const auto& c : counts) {
        run.sent += c.sent;
        run.answered += c.answered;
        run.lost += c.lost;
      }
      rates.push_back(static_cast<double>(run.answered) / seconds);
      all.sent += run.sent;
      all.answered += run.answered;
      all.lost += run.lost;
      std::this_thread::sleep_for(300ms);
    }
    std::sort(rates.begin(), rates.end());
    fmt::print("  {:<10} median {:>10.0f}/s  (lowest {:.0f}, highest {:.0f}; {} sent, {} answered, {} lost)\n", name,
               rates[rates.size() / 2], rates.front(), rates.back(), all.sent, all.answered, all.lost);
  }
  return 0;
}

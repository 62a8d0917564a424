/*
 * Boots a BootManager with fake services in a temporary directory and checks the result through a
 * journal of constructor, start and stop calls and through the log file. A service entry's factory
 * records the root it was given, so a test can later query the registry, logger and configuration
 * as that service would. Most full boots run on the test's own thread while a helper thread sends
 * a signal once the run state has a given text. Boot returns only after the stop, so journal and
 * log are complete when the checks after it run. Tests of the bus, event clients and state texts
 * do without a boot.
 */
#include "hub/runtime/bootstrap/boot_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "common/mqtt/broker.hpp"
#include "common/testing/tempdir.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"

namespace hub::bootstrap {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Locked because services are constructed and started on the boot task, while the stop and the
// test's checks run elsewhere.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so the caller compares a fixed list without holding the
  // mutex.
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// The interface type that fake services export. The registry is keyed by type, so two services
// exporting it compete for one place.
struct Answer {
  int value;
};

// The defaults describe a service that is constructed, starts at once and exports nothing. Tests
// name only the fields they change, and designated initializers must follow the order of
// declaration here. The throw is carried out by the factory in Meta, not by FakeService.
struct Behaviour {
  bool throwInConstructor = false;
  bool failStart = false;
  bool exportAnswer = false;
  int answer = 0;
  bool waitForStopInStart = false;
};

// Writes each start and stop into the journal, which it holds by reference; the journal must
// therefore outlive every service.
class FakeService : public Service {
 public:
  FakeService(std::string name, Behaviour b, Journal& j, ServiceRootPtr root)
      : name_(std::move(name)), b_(b), journal_(j), root_(std::move(root)) {}
  std::optional<Constructor> Export() override {
    if (!b_.exportAnswer) return std::nullopt;
    // Copied out so that the constructor kept in the registry holds the number itself and not a
    // pointer to this service.
    int value = b_.answer;
    return MakeConstructor<Answer>([value] { return std::make_shared<Answer>(Answer{value}); });
  }
  std::expected<void, std::string> Start() override {
    // Nothing notifies this local condition variable and the predicate is never true, so only a
    // stop request on the root context or the 20 s limit ends the wait. wait_for then returns
    // false in both cases, and stop_requested tells them apart. Start succeeds either way; the
    // difference shows in the journal text.
    if (b_.waitForStopInStart) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      bool stopped =
          cv.wait_for(lock, root_->Context(), 20s, [] { return false; }) || root_->Context().stop_requested();
      journal_.Add("start " + name_ + (stopped ? " (cancelled)" : " (timed out)"));
      return {};
    }
    // Noted before the failure is returned, so a failing start leaves an entry too.
    journal_.Add("start " + name_);
    if (b_.failStart) return std::unexpected("no luck");
    return {};
  }
  std::expected<void, std::string> Stop() override {
    journal_.Add("stop " + name_);
    return {};
  }

 private:
  std::string name_;
  Behaviour b_;
  Journal& journal_;
  ServiceRootPtr root_;
};

class BootManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Signals go to the boot manager's signal task, as in the daemon, where
    // they are blocked before any other task exists.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // The mask covers the calling thread and is inherited by threads created later, so it has to
    // be set before the boot manager exists. An unblocked SIGTERM would take its default action
    // and end the test process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::setenv("KELDPATH", root_.path().c_str(), 1);
    env::Init();
    logging::Init();
    boot_ = std::make_unique<BootManager>();
    // This name appears in the log lines checked below, such as "testsys is Ready".
    boot_->SetLogo("testsys", "");
  }

  // Builds a table entry whose factory stores the root before it may throw, so roots_ follows the
  // order of factory calls, including a failed one. The "new" entry is written only when no
  // exception is thrown. A disabled service's factory is not called and takes no slot in roots_.
  ServiceMeta Meta(const std::string& name, Behaviour b = {}) {
    return ServiceMeta{name, [this, name, b](const ServiceRootPtr& root) -> ServicePtr {
                         roots_.push_back(root);
                         if (b.throwInConstructor)
                           throw std::runtime_error("constructor of " + name + " failed");
                         journal_.Add("new " + name);
                         return std::make_shared<FakeService>(name, b, journal_, root);
                       }};
  }

  // Runs Boot on this task and sends `sig` once the run state is `when`.
  std::expected<void, std::string> BootAndSignal(int sig, const std::string& when = "ready") {
    // Polls every 5 ms, so `when` must be a state that lasts: "ready" holds until a signal
    // arrives, while "booting" needs a service that waits in Start.
    std::jthread sender([this, sig, when](std::stop_token stop) {
      while (!stop.stop_requested() && boot_->GetState().second != when) std::this_thread::sleep_for(5ms);
      // If the stop request ended the loop, Boot has already returned. A signal sent now could
      // stay pending, since SetUp blocks it, and reach the boot of a later test.
      if (!stop.stop_requested()) ::kill(::getpid(), sig);
    });
    auto result = boot_->Boot();
    sender.request_stop();
    return result;
  }

  std::string Log() const { return common::testing::ReadFile(logging::LogFilePath()); }

  // Members are destroyed in reverse order: the boot manager and its services go first, then the
  // roots, the journal and the directory they use.
  common::testing::TempDir root_;
  Journal journal_;
  std::vector<ServiceRootPtr> roots_;
  std::unique_ptr<BootManager> boot_;
};

// The second module lists e before d to show that table order counts, not the name. Service b
// fails to start, yet the boot goes on with c, and b is stopped as well because it was
// constructed. Positions count from 1 within each module, so b is 2/2 and d is 3/3.
TEST_F(BootManagerTest, StartsInOrderAndStopsInReverse) {
  boot_->AddModules({Module{"first", false, "", {Meta("a"), Meta("b", {.failStart = true})}},
                     Module{"second", false, "", {Meta("c"), Meta("e"), Meta("d")}}});
  ASSERT_TRUE(BootAndSignal(SIGTERM).has_value());

  EXPECT_EQ(journal_.Get(), (std::vector<std::string>{"new a", "start a", "new b", "start b", "new c",
                                                      "start c", "new e", "start e", "new d", "start d",
                                                      "stop d", "stop e", "stop c", "stop b", "stop a"}));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr(">> MODULE: first(1/2) is starting) "));
  EXPECT_THAT(log, HasSubstr(">> SERVICE:a(1/2) is started"));
  EXPECT_THAT(log, HasSubstr("failed to start service:b, err:no luck"));
  EXPECT_THAT(log, Not(HasSubstr(">> SERVICE:b(2/2) is started")));
  EXPECT_THAT(log, HasSubstr(">> MODULE: first(1/2) is ready) "));
  EXPECT_THAT(log, HasSubstr(std::string(46, '-') + " >>"));
  EXPECT_THAT(log, HasSubstr(">>  testsys is Ready "));
  EXPECT_THAT(log, HasSubstr("got signal to quit"));
  EXPECT_THAT(log, HasSubstr(">>> SERVICE:d(3/3) is stopping  origin=bootstrap module=second"));
  EXPECT_THAT(log, HasSubstr(">> testsys is stopped "));
  EXPECT_THAT(log, HasSubstr(std::string(48, '-') + " <"));
  // The stop changes the run state only; the state set by SetState keeps its initial "normal".
  EXPECT_EQ(boot_->GetState(), std::make_pair(std::string("normal"), std::string("stopping")));
}

// Disabled entries still count in the positions: off is 2/2 in its module, and gone is module 2/2.
// The stop walks over off too and skips it because no service was constructed there.
TEST_F(BootManagerTest, DisabledServicesAndModulesAreSkipped) {
  auto off = Meta("off");
  off.Disable = true;
  boot_->AddModules(
      {Module{"m", false, "", {Meta("a"), std::move(off)}}, Module{"gone", true, "", {Meta("z")}}});
  ASSERT_TRUE(BootAndSignal(SIGINT).has_value());
  EXPECT_EQ(journal_.Get(), (std::vector<std::string>{"new a", "start a", "stop a"}));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr(">> SERVICE:off(2/2) is disable"));
  EXPECT_THAT(log, HasSubstr(">> MODULE: gone(2/2) is disable) "));
  EXPECT_THAT(log, HasSubstr("skip to stop service:off, err: empty"));
  // A disabled service has a table entry but no object, so the lookup answers as for an unknown
  // name. Service a is still found after its stop.
  EXPECT_EQ(boot_->GetSvc("off"), nullptr);
  EXPECT_EQ(boot_->GetSvc("nobody"), nullptr);
  EXPECT_NE(boot_->GetSvc("a"), nullptr);
}

// Unlike a failed Start, an exception from a constructor ends the boot: d is not constructed and
// the post-start hook does not run. Services a and b are stopped in reverse, and the exception's
// text becomes Boot's error.
TEST_F(BootManagerTest, PanicInAConstructorStopsWhatWasBuiltAndFails) {
  bool hookRan = false;
  boot_->RegisterPostStartFunc("hook", [&]() -> std::expected<void, std::string> {
    hookRan = true;
    return {};
  });
  boot_->AddModule(
      Module{"m", false, "", {Meta("a"), Meta("b"), Meta("c", {.throwInConstructor = true}), Meta("d")}});
  auto result = boot_->Boot();  // no signal needed: the fault itself leads to the stop
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "constructor of c failed");
  EXPECT_EQ(journal_.Get(),
            (std::vector<std::string>{"new a", "start a", "new b", "start b", "stop b", "stop a"}));
  EXPECT_FALSE(hookRan);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr(std::string(8, '*') + " PANIC DUMP STACK " + std::string(65, '*')));
  EXPECT_THAT(log, HasSubstr("skip to stop service:c, err: empty"));
  EXPECT_THAT(log, HasSubstr("skip to stop service:d, err: empty"));
  EXPECT_THAT(log, Not(HasSubstr("is Ready")));
}

// SIGHUP takes the same way to the stop as SIGTERM and also counts as success; only the log line
// differs.
TEST_F(BootManagerTest, HangupStopsLikeQuit) {
  boot_->AddModule(Module{"m", false, "", {Meta("a")}});
  ASSERT_TRUE(BootAndSignal(SIGHUP).has_value());
  EXPECT_THAT(Log(), HasSubstr("got signal to reload"));
  EXPECT_EQ(journal_.Get().back(), "stop a");
}

// The waiter holds the boot in "booting" until the signal ends the root context, which its
// "(cancelled)" entry proves. The boot is not cut short: later is still constructed and started
// and the hook runs once, and only then does the stop go backwards through both.
TEST_F(BootManagerTest, QuitDuringBootCancelsTheContextAndLetsTheBootFinish) {
  int hookRuns = 0;
  boot_->RegisterPostStartFunc("hook", [&]() -> std::expected<void, std::string> {
    ++hookRuns;
    return {};
  });
  boot_->AddModule(Module{"m", false, "", {Meta("waiter", {.waitForStopInStart = true}), Meta("later")}});
  ASSERT_TRUE(BootAndSignal(SIGTERM, "booting").has_value());
  EXPECT_EQ(journal_.Get(), (std::vector<std::string>{"new waiter", "start waiter (cancelled)", "new later",
                                                      "start later", "stop later", "stop waiter"}));
  EXPECT_EQ(hookRuns, 1);
}

// Hook tables are keyed by name, so the second "x" takes the place of the first and the
// replacement is logged. Its error "broken" goes to the log and leaves Boot's result a success.
TEST_F(BootManagerTest, HooksWithTheSameNameReplaceEachOther) {
  std::vector<std::string> ran;
  boot_->RegisterPostStartFunc("x", [&]() -> std::expected<void, std::string> {
    ran.push_back("first");
    return {};
  });
  boot_->RegisterPostStartFunc("x", [&]() -> std::expected<void, std::string> {
    ran.push_back("second");
    return std::unexpected("broken");
  });
  boot_->RegisterPreStopFunc("p", [] { return std::expected<void, std::string>{}; });
  boot_->RegisterPreStopFunc("p", [] { return std::expected<void, std::string>{}; });
  ASSERT_TRUE(BootAndSignal(SIGTERM).has_value());
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("post start function x already registered"));
  EXPECT_THAT(log, HasSubstr("pre start function p already registered"));
  EXPECT_THAT(log, HasSubstr(">> POST START << x is done(fail:broken)"));
  EXPECT_THAT(log, HasSubstr("PRE STOP:p is done"));
}

// The answers tell the providers apart. The failing service would give 1 but its export is not
// registered, first registers 2, and second is refused with 3, so a lookup yields 2. The refusal
// also keeps the "is started" line for second out of the log.
TEST_F(BootManagerTest, ExportsEnterTheRegistryOnlyAfterAStartAndTheFirstWins) {
  boot_->AddModule(Module{"m",
                          false,
                          "",
                          {Meta("failing", {.failStart = true, .exportAnswer = true, .answer = 1}),
                           Meta("first", {.exportAnswer = true, .answer = 2}),
                           Meta("second", {.exportAnswer = true, .answer = 3})}});
  ASSERT_TRUE(BootAndSignal(SIGTERM).has_value());
  // The roots stay usable after Boot has returned, because they refer to boot_, which lives until
  // the fixture is destroyed.
  auto a = GetInterface<Answer>(*roots_.at(0));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ((*a)->value, 2);
  // Compares pointers: another service's root reaches the same registry and gets the same object.
  EXPECT_EQ(*GetInterface<Answer>(*roots_.at(2)), *a);
  std::string log = Log();
  EXPECT_THAT(
      log,
      HasSubstr(">> SERVICE:first(2/3) is providing func() hub::bootstrap::(anonymous namespace)::Answer"));
  EXPECT_THAT(log, HasSubstr("failed to provide service:second, err:"));
  EXPECT_THAT(log, Not(HasSubstr(">> SERVICE:second(3/3) is started")));
}

TEST_F(BootManagerTest, GetInterfaceFailures) {
  boot_->AddModule(Module{"m", false, "", {Meta("a")}});
  ASSERT_TRUE(BootAndSignal(SIGTERM).has_value());
  auto missing = GetInterface<Answer>(*roots_.at(0));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "interface not foundmissing type: hub::bootstrap::(anonymous namespace)::Answer");

  // Implements the interface without being a ServiceRootImpl, which is enough for GetInterface to
  // refuse it.
  struct Foreign : ServiceRoot {
    std::stop_token Context() const override { return {}; }
    // There is no object to refer to, so a call would abort. The test gets past this only because
    // GetInterface refuses the root before asking for its boot manager.
    BootManager& GetBootManager() const override { std::abort(); }
    confmap::ConfMap GetConfMap() const override { return {}; }
    ipc::ClientPtr GetIPCClient() const override { return nullptr; }
    eventlog::client::ClientPtr GetEventClient() const override { return nullptr; }
    logging::LoggerPtr GetLogger() const override { return nullptr; }
    std::shared_ptr<database::ServiceDB> GetServiceDB() const override { return nullptr; }
    const env::Dir& GetWorkDir() const override { std::abort(); }
    void RegisterPostStartFunc(std::string, Hook) override {}
    std::shared_ptr<api::Route> Route() const override { return nullptr; }
  } foreign;
  EXPECT_EQ(GetInterface<Answer>(foreign).error(), "invalid service root");
  // No fake service exports a logger, so this one was registered by the boot manager itself.
  EXPECT_TRUE(GetInterface<logging::Logger>(*roots_.at(0)).has_value());
}

TEST_F(BootManagerTest, ServiceRootGivesSectionLoggerAndDirectories) {
  // Merging goes key by key: "key" takes the override although the module's default is added
  // afterwards, and "other" keeps its default 1.
  boot_->SetOverrideConfMap(R"({"m":{"key":"override"}})");
  boot_->AddModule(Module{"m", false, R"({"m":{"key":"default","other":1}})", {Meta("svc")}});
  boot_->AddModule(Module{"nosection", false, "", {Meta("lonely")}});
  ASSERT_TRUE(BootAndSignal(SIGTERM).has_value());
  auto& root = *roots_.at(0);
  EXPECT_EQ(root.GetConfMap().String(), R"({"key":"override","other":1})");
  // Compares pointers: the logger is made once per root and reused.
  EXPECT_EQ(root.GetLogger(), root.GetLogger());
  root.GetLogger()->Info("hello from svc");
  EXPECT_THAT(Log(), HasSubstr("hello from svc  service=m.svc\n"));
  EXPECT_EQ(root.GetWorkDir().ConfDir.Path(), root_.path() / "conf/m");
  EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "tmp/m"));

  // A module without a section gets an empty map, and this call also writes the error that the
  // next check looks for.
  EXPECT_EQ(roots_.at(1)->GetConfMap().String(), "{}");
  EXPECT_THAT(Log(), HasSubstr("failed to get confmap for module:nosection  service=nosection.lonely"));
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test. The log file on
// disk carries the child's message back to this process.
TEST_F(BootManagerTest, AskingForTheBusBeforeItStartedEndsTheProcess) {
  EXPECT_EXIT(boot_->GetIPCClient(), ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(Log(), HasSubstr("[FATAL] "));
  EXPECT_THAT(Log(), HasSubstr(" invalid(empty) context  origin=bootstrap"));
}

// The broker lives in this process and is set as the context directly, so no boot is needed. The
// callback fills `seen` without a lock and the test reads it without waiting, which relies on
// delivery being finished when Post returns.
TEST_F(BootManagerTest, EventClientsPostOnTheBusOfTheContext) {
  auto broker = std::make_shared<common::mqtt::Broker>(common::mqtt::BrokerOptions{.listen_address = ""});
  boot_->SetIPCContext(ipc::Conf{.InlineServer = broker});
  std::vector<std::string> seen;
  ASSERT_TRUE(broker
                  ->Subscribe("events/raw/#", 1,
                              [&](std::string_view topic, const ipc::Payload& payload) {
                                seen.push_back(std::string(topic) + " " + std::string(payload.text()));
                              })
                  .has_value());
  ASSERT_TRUE(boot_->GetEventClient()->Post({.Code = 10009, .Source = "boot"}));
  // A root built by hand asks the same boot manager, so its event client posts to the same broker.
  ServiceRootImpl root("m", "svc", *boot_, env::NewDir("m"), confmap::ConfMap());
  ASSERT_TRUE(root.GetEventClient()->Post({.Code = 10004, .Variables = {{"bob"}}}));
  // The topic ends in the event code. Fields left unset are still written, as "" or null.
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        R"(events/raw/10009 {"code":10009,"source":"boot","sourceIp":"","variables":null})",
                        R"(events/raw/10004 {"code":10004,"source":"","sourceIp":"","variables":["bob"]})"));
}

// With "normal" the second value is the run state, empty before a boot. "restart" stands for
// itself, and "upgrading" is reported as "processing".
TEST_F(BootManagerTest, StateTexts) {
  EXPECT_EQ(boot_->GetState(), std::make_pair(std::string("normal"), std::string("")));
  boot_->SetState("restart");
  EXPECT_EQ(boot_->GetState(), std::make_pair(std::string("restart"), std::string("restart")));
  boot_->SetState("upgrading");
  EXPECT_EQ(boot_->GetState(), std::make_pair(std::string("upgrading"), std::string("processing")));
}

}  // namespace
}  // namespace hub::bootstrap

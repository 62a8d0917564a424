/*
 * Runs a process from start to orderly stop. Boot blocks the stop signals, starts tasks for log
 * rotation, signals and module start, then sleeps until a signal or a failed boot wakes it. The
 * boot task starts services in order and runs the post-start and ready hooks; Stop runs the
 * pre-stop hooks, joins the boot task and stops the services in reverse. Hook maps, state strings
 * and the IPC context are guarded by mutex_, the wake flags and boot error by wakeMutex_. Modules
 * are to be added before Boot, since the boot task walks the list without a lock.
 */
#include "hub/runtime/bootstrap/boot_manager.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "hub/runtime/api/engine.hpp"
#include "hub/runtime/bootstrap/service_root.hpp"
#include "hub/runtime/logging/rotator.hpp"

namespace hub::bootstrap {

namespace {

const std::string kRule46(46, '-');
const std::string kRule48(48, '-');
const std::string kPanicRule = std::string(8, '*') + " PANIC DUMP STACK " + std::string(65, '*');

// Shared by Boot, which blocks the set, and SignalLoop, which waits on it. A signal waited for but
// not blocked could take its default action and end the process.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Prints the calling thread's stack as it is at the call, at most 64 frames, straight to stderr
// and not through the logger.
void PrintStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Call it only from inside a catch block: the bare throw ends the process when no exception is
// being handled.
std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fatal error";
  }
}

}  // namespace

// Members are initialised in the order the class declares them, so svcRootLogger_ has to be
// declared ahead of engine_, which is built from it. A failed Provide is logged and construction
// goes on.
BootManager::BootManager()
    : dir_(env::NewDir("")),
      logger_(logging::NewWithField("origin", "bootstrap")),
      svcRootLogger_(logging::New()),
      engine_(api::NewEngine(svcRootLogger_)) {
  auto loggerCtor = [log = logger_] { return log; };
  if (auto r = container_.Provide<logging::Logger>(loggerCtor); !r) {
    logger_->Errorf("failed to provide logger, err:{}", r.error());
  }
  auto engineCtor = [engine = engine_] { return engine; };
  if (auto r = container_.Provide<api::Engine>(engineCtor); !r) {
    logger_->Errorf("failed to provide router, err:{}", r.error());
  }
}

// The rotator is handed this source's token and not its jthread's own, so the jthread's destructor
// alone would not signal it.
BootManager::~BootManager() { stopSource_.request_stop(); }

void BootManager::SetOverrideConfMap(std::string_view text) { confMap_.Override(text); }

// The configuration and HTTP parts are read first, because the module is moved from in the last
// step.
void BootManager::AddModule(Module module) {
  if (!module.ConfMap.empty()) confMap_.Addon(module.ConfMap);
  if (!module.HttpConf.Handles.empty()) httpConfs_.push_back(module.HttpConf);
  modules_.push_back(std::move(module));
}

void BootManager::AddModules(std::vector<Module> modules) {
  for (auto& m : modules) AddModule(std::move(m));
}

void BootManager::SetLogo(std::string name, std::string logo) {
  name_ = std::move(name);
  logo_ = std::move(logo);
}

void BootManager::SetState(std::string state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

// The running state shows through only while state_ is "normal"; "restart" is reported as itself,
// and other values read as "processing".
std::pair<std::string, std::string> BootManager::GetState() const {
  std::lock_guard lock(mutex_);
  if (state_ == "normal") return {state_, rstate_};
  if (state_ == "restart") return {state_, "restart"};
  return {state_, "processing"};
}

void BootManager::SetIPCContext(ipc::Conf context) {
  std::lock_guard lock(mutex_);
  ipcContext_ = std::move(context);
}

// The context is copied under the lock so that ipc::New runs without holding mutex_.
ipc::ClientPtr BootManager::GetIPCClient() {
  std::optional<ipc::Conf> context;
  {
    std::lock_guard lock(mutex_);
    context = ipcContext_;
  }
  if (!context) logger_->Fatal("invalid(empty) context");
  return ipc::New(logger_, *context);
}

eventlog::client::ClientPtr BootManager::GetEventClient() { return eventlog::client::New(GetIPCClient()); }

// A name already taken is logged as an error, and the new hook still replaces the old one. Hooks
// later run in order of name, not of registration: "a" runs before "b" even if added after it.
void BootManager::RegisterPostStartFunc(std::string name, Hook hook) {
  std::lock_guard lock(mutex_);
  if (postStarts_.contains(name)) logger_->Errorf("post start function {} already registered", name);
  postStarts_[std::move(name)] = std::move(hook);
}

void BootManager::RegisterPreStopFunc(std::string name, Hook hook) {
  std::lock_guard lock(mutex_);
  if (preStops_.contains(name)) logger_->Errorf("pre start function {} already registered", name);
  preStops_[std::move(name)] = std::move(hook);
}

void BootManager::RegisterReadyFunc(std::string name, Hook hook) {
  std::lock_guard lock(mutex_);
  if (readys_.contains(name)) logger_->Errorf("ready function {} already registered", name);
  readys_[std::move(name)] = std::move(hook);
}

// The first match in module order wins. A null result can mean an unknown name or a service not
// constructed yet.
ServicePtr BootManager::GetSvc(std::string_view name) const {
  for (const auto& m : modules_) {
    for (const auto& s : m.Services) {
      if (s.Name == name) return s.service;
    }
  }
  return nullptr;
}

void BootManager::ModuleBanner(const std::string& name, size_t pos, size_t count, const char* status) const {
  logger_->Info(kRule46);
  logger_->Infof(">> MODULE: {}({}/{}) is {}) ", name, pos, count, status);
  logger_->Info(kRule46);
}

// Returns only after Stop has run, on the failure path too. An exception caught here takes
// precedence over an error left by the boot task.
std::expected<void, std::string> BootManager::Boot() {
  // Blocked before any task starts, so every task inherits the mask and only
  // the signal task receives them.
  sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::optional<std::string> mainPanic;
  try {
    logging::RotatorConf rotate;
    // A failed bind is logged, and startup carries on with the values rotate then holds.
    if (auto bound = confMap_.GetConfMap("runtime.logging.rotate").first.BindJSON(rotate); !bound) {
      logger_->Errorf("failed to unmarshal rotator conf, err:{}", bound.error());
    }
    logger_->Debugf("log rotator conf:{{MaxSize:{} MaxBackups:{}}}", rotate.MaxSize, rotate.MaxBackups);
    rotatorTask_ = std::jthread([this, rotate](std::stop_token) {
      logging::RunRotator(svcRootLogger_, stopSource_.get_token(), rotate.MaxSize, rotate.MaxBackups);
    });

    if (!logo_.empty()) std::printf("%s\n", logo_.c_str());
    const char* keldPath = std::getenv("KELDPATH");
    logger_->Debugf("KELDPATH:{}", keldPath ? keldPath : "");
    logger_->Infof("CONFMAP:{}", confmap::MaskCredentials(confMap_.String()));

    signalTask_ = std::jthread([this](std::stop_token stop) { SignalLoop(stop); });

    {
      // Set before the boot task starts; done afterwards, it could overwrite that task's "ready".
      std::lock_guard lock(mutex_);
      rstate_ = "booting";
    }
    bootTask_ = std::jthread([this] { RunBootTask(); });
    logger_->Infof("parent pid:{}", ::getppid());
    logger_->Infof("self   pid:{}", ::getpid());

    // Quit and reload differ only in the log line: both lead to the same stop and the same return
    // value.
    switch (WaitForWake()) {
      case Wake::Quit:
        logger_->Info("got signal to quit");
        break;
      case Wake::Reload:
        logger_->Info("got signal to reload");
        break;
    }
  } catch (...) {
    mainPanic = DescribeCurrentException();
  }

  logger_->Infof("{} is stopping", name_);
  if (auto stopped = Stop(mainPanic); !stopped) logger_->Errorf("failed to stop, err:{}", stopped.error());
  logger_->Infof("{} is stopped", name_);

  std::lock_guard lock(wakeMutex_);
  if (mainPanic) return std::unexpected(*mainPanic);
  if (bootError_) return std::unexpected(*bootError_);
  return {};
}

// The 100 ms timeout lets the loop notice a stop request when no signal arrives. A timeout or an
// interrupted wait returns a negative value and simply starts the next round.
void BootManager::SignalLoop(std::stop_token stop) {
  sigset_t signals = StopSignals();
  timespec tick{0, 100'000'000};
  while (!stop.stop_requested()) {
    int sig = ::sigtimedwait(&signals, nullptr, &tick);
    if (sig < 0) continue;
    std::lock_guard lock(wakeMutex_);
    if (sig == SIGHUP) {
      reload_ = true;
    } else {
      quit_ = true;
    }
    wakeCv_.notify_all();
  }
}

void BootManager::PushQuit() {
  std::lock_guard lock(wakeMutex_);
  quit_ = true;
  wakeCv_.notify_all();
}

// The flags are tested under the lock, so a wake sent before the wait begins is not lost. Quit
// wins when both are set.
BootManager::Wake BootManager::WaitForWake() {
  std::unique_lock lock(wakeMutex_);
  wakeCv_.wait(lock, [this] { return quit_ || reload_; });
  return quit_ ? Wake::Quit : Wake::Reload;
}

void BootManager::DumpPanic(const std::string& what) const {
  logger_->Info(kPanicRule);
  logger_->Info(what);
  PrintStack();
  logger_->Info(kPanicRule);
}

// Exceptions must not leave this function, as one escaping a thread ends the process. They are
// recorded for Boot to return.
void BootManager::RunBootTask() {
  try {
    BootModules();
    std::map<std::string, Hook> postStarts, readys;
    {
      std::lock_guard lock(mutex_);
      // Copied after BootModules, so hooks registered while services start are included. Running
      // the copies without the lock lets a hook call methods that take mutex_; a hook registered
      // later than this is not run.
      postStarts = postStarts_;
      readys = readys_;
    }
    RunHooks("POST START", postStarts);
    RunHooks("READY", readys);
    logger_->Info(kRule46 + " >>");
    logger_->Infof(">>  {} is Ready ", name_);
    logger_->Info(kRule46 + " <");
    std::lock_guard lock(mutex_);
    rstate_ = "ready";
  } catch (...) {
    std::string what = DescribeCurrentException();
    DumpPanic(what);
    {
      // The scope ends before PushQuit, which locks wakeMutex_ itself.
      std::lock_guard lock(wakeMutex_);
      bootError_ = what;
    }
    PushQuit();  // as SIGTERM would: the main task starts the orderly stop
  }
}

// Starts modules and their services one after another in the order they were added. A service that
// fails to start or to be provided is logged and the next one follows, but a null from NewFunc
// throws and abandons the rest of the boot.
void BootManager::BootModules() {
  const size_t moduleCount = modules_.size();
  for (size_t p = 0; p < moduleCount; ++p) {
    Module& module = modules_[p];
    if (module.Disable) {
      ModuleBanner(module.Name, p + 1, moduleCount, "disable");
      continue;
    }
    ModuleBanner(module.Name, p + 1, moduleCount, "starting");
    const size_t count = module.Services.size();
    for (size_t s = 0; s < count; ++s) {
      ServiceMeta& meta = module.Services[s];
      if (meta.Disable) {
        logger_->Infof(">> SERVICE:{}({}/{}) is disable", meta.Name, s + 1, count);
        continue;
      }
      logger_->Infof(">> SERVICE:{}({}/{}) is starting", meta.Name, s + 1, count);
      auto root = std::make_shared<ServiceRootImpl>(module.Name, meta.Name, *this, env::NewDir(module.Name),
                                                    confMap_);
      // Stored before Start, so StopModules also reaches a service whose Start failed.
      meta.service = meta.NewFunc(root);
      if (!meta.service) throw std::runtime_error("service " + meta.Name + " was not constructed");
      if (auto started = meta.service->Start(); !started) {
        logger_->Errorf("failed to start service:{}, err:{}", meta.Name, started.error());
        continue;
      }
      if (auto exported = meta.service->Export()) {
        logger_->Infof(">> SERVICE:{}({}/{}) is providing func() {}", meta.Name, s + 1, count,
                       exported->typeName);
        // A service that cannot be provided has already started and keeps running; only its "is
        // started" line is skipped.
        if (auto provided = container_.Provide(std::move(*exported)); !provided) {
          logger_->Errorf("failed to provide service:{}, err:{}", meta.Name, provided.error());
          continue;
        }
      }
      logger_->Infof(">> SERVICE:{}({}/{}) is started", meta.Name, s + 1, count);
    }
    ModuleBanner(module.Name, p + 1, moduleCount, "ready");
  }
}

// A hook that returns an error is logged and the next one runs. One that throws skips the
// remaining hooks and lands in RunBootTask's handler, which begins the stop.
void BootManager::RunHooks(const char* kind, const std::map<std::string, Hook>& hooks) {
  for (const auto& [name, hook] : hooks) {
    logger_->Info(kRule46);
    logger_->Infof(">> {} >> {} is starting", kind, name);
    if (auto done = hook(); !done) {
      if (std::string_view(kind) == "READY") {
        logger_->Errorf(">> READY:{} is done(fail:{})", name, done.error());
      } else {
        logger_->Errorf(">> {} << {} is done(fail:{})", kind, name, done.error());
      }
    } else {
      logger_->Infof(">> {} << {} is done(success)", kind, name);
    }
  }
}

// The pre-stop hooks go first, before services are stopped. Their errors are logged and not
// returned, and the panic text, if given, is printed after them.
std::expected<void, std::string> BootManager::Stop(std::optional<std::string> panic) {
  std::map<std::string, Hook> preStops;
  {
    std::lock_guard lock(mutex_);
    rstate_ = "stopping";
    preStops = preStops_;
  }
  for (const auto& [name, hook] : preStops) {
    if (auto done = hook(); !done) {
      logger_->Errorf("failed to run pre stop func:{}, err:{}", name, done.error());
    } else {
      logger_->Infof("PRE STOP:{} is done", name);
    }
  }
  if (panic) {
    logger_->Info("\n\n" + kPanicRule);
    logger_->Info("");
    logger_->Info(*panic);
    PrintStack();
    logger_->Info("\n" + kPanicRule);
    logger_->Info("");
    logger_->Info("");
  }
  stopSource_.request_stop();
  // Waits for the boot task to finish, so that no service is being started while StopModules runs.
  // A signal during startup therefore takes effect on the services only once that task has ended.
  if (bootTask_.joinable()) bootTask_.join();
  StopModules();
  logger_->Info(kRule48 + " >>");
  logger_->Infof(">> {} is stopped ", name_);
  logger_->Info(kRule48 + " <");
  if (rotatorTask_.joinable()) rotatorTask_.join();
  return {};
}

void BootManager::StopModules() {
  const size_t moduleCount = modules_.size();
  // The test comes before the decrement, so the unsigned index never wraps inside the body: three
  // modules are visited as 2, 1, 0, and an empty list not at all.
  for (size_t p = moduleCount; p-- > 0;) {
    Module& module = modules_[p];
    ModuleBanner(module.Name, p + 1, moduleCount, "stopping");
    auto log = logger_->WithField("module", module.Name);
    const size_t count = module.Services.size();
    for (size_t s = count; s-- > 0;) {
      ServiceMeta& meta = module.Services[s];
      log->Infof(">>> SERVICE:{}({}/{}) is stopping", meta.Name, s + 1, count);
      // Null for services that were never constructed, such as disabled ones or those behind an
      // aborted boot. They are passed over with a warning.
      if (meta.service) {
        if (auto stopped = meta.service->Stop(); !stopped) {
          log->Errorf("failed to stop service:{}, err:{}", meta.Name, stopped.error());
        }
      } else {
        logger_->Warnf("skip to stop service:{}, err: empty", meta.Name);
      }
      log->Infof(">>> SERVICE:{}({}/{}) is stopped", meta.Name, s + 1, count);
    }
    ModuleBanner(module.Name, p + 1, moduleCount, "stopped");
  }
}

}  // namespace hub::bootstrap

/*
 * Runs handlers when their time comes, each on a thread of its own. Added events go into a binary
 * heap ordered by due time, and each event keeps its heap index so that it can be taken out from
 * the middle. One loop thread pops what is due, starts the handlers, then sleeps until the next
 * due time, a change to the heap or a jump of the clock. The heap, the flags and the task list
 * share one mutex, which is not held while a handler runs. A periodic event is out of the heap
 * during its run and goes back only after a success.
 */
#include "hub/runtime/auth/schedule/schedule.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iostream>
#include <utility>

namespace hub::auth::schedule {

namespace {

// A longer wait is split: for an event due in 30 h the loop wakes after 24 h, finds nothing due
// and waits the remaining 6 h.
constexpr auto kMaxWait = std::chrono::hours(24);

std::string FormatDue(TimePoint t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast truncates towards zero, so half a second before the epoch becomes 0; stepping back to
  // -1 s leaves a fraction of 500 ms instead of a negative one.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::string out = buf;
  if (millis != 0) {
    std::string frac = fmt::format("{:03d}", millis);
    // 500 ms becomes "5" and 50 ms becomes "05"; millis is not 0 here, so a digit is left.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out;
}

std::string DataText(const std::any& data) {
  if (!data.has_value()) return "<nil>";
  if (const auto* v = std::any_cast<int64_t>(&data)) return std::to_string(*v);
  if (const auto* v = std::any_cast<int>(&data)) return std::to_string(*v);
  if (const auto* v = std::any_cast<uint64_t>(&data)) return std::to_string(*v);
  if (const auto* v = std::any_cast<std::string>(&data)) return *v;
  return std::string("(") + data.type().name() + ")";
}

}  // namespace

void PriorityQueue::Swap(size_t i, size_t j) {
  std::swap(heap_[i], heap_[j]);
  heap_[i]->index_ = static_cast<int>(i);
  heap_[j]->index_ = static_cast<int>(j);
}

void PriorityQueue::Push(EventHandle event) {
  event->index_ = static_cast<int>(heap_.size());
  heap_.push_back(std::move(event));
  Up(heap_.size() - 1);
}

EventHandle PriorityQueue::Pop() {
  if (heap_.empty()) return nullptr;
  Swap(0, heap_.size() - 1);
  EventHandle top = std::move(heap_.back());
  heap_.pop_back();
  top->index_ = -1;
  if (!heap_.empty()) Down(0);
  return top;
}

void PriorityQueue::Remove(const EventHandle& event) {
  // A popped or removed event has index -1, so removing it again ends here.
  if (event->index_ < 0 || static_cast<size_t>(event->index_) >= heap_.size() ||
      heap_[static_cast<size_t>(event->index_)] != event) {
    return;
  }
  size_t i = static_cast<size_t>(event->index_);
  size_t last = heap_.size() - 1;
  if (i != last) Swap(i, last);
  heap_.pop_back();
  event->index_ = -1;
  if (i < heap_.size()) {
    // The event moved in from the end may belong further down or further up. With due times 10,
    // 50, 20, 60, 70, 30, removing 60 at index 3 puts 30 below 50, so it must rise. At most one of
    // the two calls moves it.
    Down(i);
    Up(i);
  }
}

const EventHandle& PriorityQueue::Top() const {
  static const EventHandle none;
  return heap_.empty() ? none : heap_.front();
}

void PriorityQueue::Up(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!Less(i, parent)) break;
    Swap(i, parent);
    i = parent;
  }
}

void PriorityQueue::Down(size_t i) {
  for (;;) {
    size_t left = 2 * i + 1;
    if (left >= heap_.size()) break;
    size_t smallest = left;
    if (left + 1 < heap_.size() && Less(left + 1, left)) smallest = left + 1;
    if (!Less(smallest, i)) break;
    Swap(i, smallest);
    i = smallest;
  }
}

SchContext::SchContext(std::string name, ClockPtr clock, logging::LoggerPtr log)
    : name_(std::move(name)),
      clock_(std::move(clock)),
      log_(log ? std::move(log) : logging::NewWithField("origin", "schedule")) {}

std::shared_ptr<SchContext> SchContext::Start(std::string name, ClockPtr clock, logging::LoggerPtr log) {
  std::shared_ptr<SchContext> queue(new SchContext(std::move(name), std::move(clock), std::move(log)));
  queue->clock_->Subscribe(queue.get());
  // The thread gets a plain pointer: a shared one would keep the queue alive for as long as its
  // loop runs, and the destructor that stops the loop would not be reached.
  queue->loop_ = std::jthread([q = queue.get()](std::stop_token stop) { q->Loop(stop); });
  return queue;
}

SchContext::~SchContext() { Stop(); }

EventHandle SchContext::AddEvent(TimePoint due, SchEventHandler handler, std::any data) {
  auto event = std::make_shared<SchEvent>();
  event->timeout_ = due;
  event->handler_ = std::move(handler);
  event->data_ = std::move(data);
  {
    std::lock_guard lock(mutex_);
    event->id_ = ++idCount_;
    eventQueue_.Push(event);
    changed_ = true;
  }
  wake_.notify_all();
  return event;
}

EventHandle SchContext::AddEventAfter(std::chrono::milliseconds delay, SchEventHandler handler,
                                      std::any data) {
  return AddEvent(clock_->Now() + delay, std::move(handler), std::move(data));
}

EventHandle SchContext::AddEventPeriodily(std::chrono::milliseconds firstDelay,
                                          std::chrono::milliseconds period, SchEventHandler handler,
                                          std::any data) {
  if (firstDelay.count() < 0) firstDelay = period;
  auto event = std::make_shared<SchEvent>();
  event->timeout_ = clock_->Now() + firstDelay;
  event->handler_ = std::move(handler);
  event->data_ = std::move(data);
  event->period_ = period;
  {
    std::lock_guard lock(mutex_);
    event->id_ = ++idCount_;
    eventQueue_.Push(event);
    changed_ = true;
  }
  wake_.notify_all();
  return event;
}

void SchContext::RemoveEvent(const EventHandle& event) {
  if (!event) return;
  {
    std::lock_guard lock(mutex_);
    event->cancelled_ = true;
    eventQueue_.Remove(event);
    changed_ = true;
  }
  wake_.notify_all();
}

void SchContext::Stop() {
  if (!loop_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  loop_.request_stop();
  loop_.join();
  // Done without mutex_: a clock that is waking holds its own lock while Wake waits for mutex_, so
  // taking the two in the opposite order could deadlock. The loop has been joined, so it adds no
  // more tasks to the list taken below.
  clock_->Unsubscribe(this);
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  // Handlers may schedule again while they end, so the lock is not held here.
  for (auto& t : tasks) t.thread.join();
}

void SchContext::Wake() {
  {
    std::lock_guard lock(mutex_);
    changed_ = true;
  }
  wake_.notify_all();
}

void SchContext::Loop(std::stop_token stop) {
  log_->Infof("Schedule start: {}", name_);
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    TimePoint now = clock_->Now();
    std::vector<EventHandle> due;
    while (eventQueue_.Len() > 0 && eventQueue_.Top()->timeout_ <= now) due.push_back(eventQueue_.Pop());
    if (!due.empty()) {
      ReapFinishedLocked();
      for (auto& event : due) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back(Task{std::jthread([this, event, done] {
                                RunHandler(event);
                                done->store(true);
                              }),
                              done});
      }
      continue;
    }
    Duration wait = kMaxWait;
    if (eventQueue_.Len() > 0) wait = std::min<Duration>(kMaxWait, eventQueue_.Top()->timeout_ - now);
    // Cleared with the lock held since the heap was read. If the clock moved after `now` was
    // taken, its Wake can get the lock only once the wait releases it, so that mark is not lost.
    changed_ = false;
    wake_.wait_for(lock, stop, wait, [this] { return changed_; });
  }
  lock.unlock();
  log_->Infof("Schedule stop: {}", name_);
}

void SchContext::RunHandler(EventHandle event) {
  ++event->count_;
  std::expected<void, std::string> result;
  // An exception that left the thread's body would end the process; here it counts as a failed
  // run.
  try {
    result = event->handler_(event->data_);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    result = std::unexpected(std::string("handler failed"));
  }
  if (!event->period_ || !result) return;
  {
    std::lock_guard lock(mutex_);
    // RemoveEvent cannot find a running event in the heap, so this flag is what keeps it from
    // being armed again.
    if (event->cancelled_ || stopped_) return;
    // Counted from the end of the run: with a period of 60 s, a run from 61 s to 65 s is next due
    // at 125 s. The due time may change here because the event is not in the heap.
    event->timeout_ = clock_->Now() + *event->period_;
    eventQueue_.Push(event);
    changed_ = true;
  }
  wake_.notify_all();
}

void SchContext::ReapFinishedLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Joining a handler that still runs could deadlock, as it may need mutex_, held here, to arm
    // its event again.
    if (it->done->load()) {
      it->thread.join();  // its body has ended; only the thread's exit is left
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void SchContext::DumpEvent(std::ostream& out) const {
  std::lock_guard lock(mutex_);
  out << fmt::format("=== {}:{} dump event start\n", name_, eventQueue_.Len());
  // In heap order: the first event is the earliest, the rest need not be sorted.
  for (const auto& e : eventQueue_.Events()) {
    out << fmt::format("event: {{index:{} id:{} timeout:{} periodic:{} data:{}}}, timeout={}\n", e->index_,
                       e->id_, FormatDue(e->timeout_), e->period_.has_value(), DataText(e->data_),
                       FormatDue(e->timeout_));
  }
  out << fmt::format("=== {} dump event end\n", name_);
}

void SchContext::DumpEvent() const { DumpEvent(std::cout); }

size_t SchContext::Pending() const {
  std::lock_guard lock(mutex_);
  return eventQueue_.Len();
}

}  // namespace hub::auth::schedule

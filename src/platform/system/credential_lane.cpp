#include "platform/system/credential_lane.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace pellix {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::chrono::seconds::rep> deadline_seconds{kCredentialCallDeadline.count()};

struct Call {
  Call(std::function<void()> work, std::chrono::seconds allowed)
      : body(std::move(work)), deadline(Clock::now() + allowed), bound{g_cancellable_new(), allowed} {}
  ~Call() { g_object_unref(bound.cancellable); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  std::function<void()> body;
  const Clock::time_point deadline;
  const detail::CredentialCallBound bound;
  bool cut = false;  // its deadline has come while it ran (under the lane's lock)
};

thread_local const detail::CredentialCallBound* current_call = nullptr;

void run(const Call& call) {
  current_call = &call.bound;
  call.body();
  current_call = nullptr;
}

// Made once and never destroyed: its threads may still wait in a store call
// when the program ends, and nothing waits for them.
class Lane {
 public:
  Lane() {
    std::thread([this] { work_loop(); }).detach();
    std::thread([this] { watch_loop(); }).detach();
  }

  void post(std::function<void()> body, std::chrono::seconds allowed) {
    auto call = std::make_shared<Call>(std::move(body), allowed);
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(call));
    }
    work_.notify_one();
    watch_.notify_one();
  }

 private:
  void work_loop() {
    for (;;) {
      std::shared_ptr<Call> call;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return !waiting_.empty(); });
        call = std::move(waiting_.front());
        waiting_.pop_front();
        running_ = call;
      }
      watch_.notify_one();
      run(*call);
      std::lock_guard lock(mutex_);
      running_.reset();
    }
  }

  // Cuts the running call at its deadline and answers each waiting call at its own; the
  // cancellations and the answers happen outside the lock, as GLib runs the cancellable's
  // handlers on the thread that cancels.
  void watch_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Due due = take_due(Clock::now());
      if (due.cut || !due.expired.empty()) {
        lock.unlock();
        if (due.cut) g_cancellable_cancel(due.cut->bound.cancellable);
        for (const auto& call : due.expired) {
          g_cancellable_cancel(call->bound.cancellable);
          run(*call);
        }
        due = {};
        lock.lock();
        continue;
      }
      if (const auto next = next_deadline()) watch_.wait_until(lock, *next);
      else watch_.wait(lock);
    }
  }

  struct Due {
    std::shared_ptr<Call> cut;                   // the running call, its deadline come
    std::vector<std::shared_ptr<Call>> expired;  // waiting calls, taken off the queue
  };

  // Under the lock.
  Due take_due(Clock::time_point now) {
    Due due;
    if (running_ && !running_->cut && running_->deadline <= now) {
      running_->cut = true;
      due.cut = running_;
    }
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if ((*it)->deadline > now) {
        ++it;
        continue;
      }
      due.expired.push_back(std::move(*it));
      it = waiting_.erase(it);
    }
    return due;
  }

  // Under the lock. The queue is in the order of asking, but a shortened deadline can make a
  // later call's deadline come first.
  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> next;
    if (running_ && !running_->cut) next = running_->deadline;
    for (const auto& call : waiting_)
      if (!next || call->deadline < *next) next = call->deadline;
    return next;
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable watch_;
  std::deque<std::shared_ptr<Call>> waiting_;
  std::shared_ptr<Call> running_;
};

Lane& lane() {
  static Lane* const made = new Lane;
  return *made;
}

}  // namespace

void set_credential_call_deadline(std::chrono::seconds deadline) { deadline_seconds = deadline.count(); }

namespace detail {

const CredentialCallBound* current_credential_call() { return current_call; }

void post_credential_call(std::function<void()> body) {
  lane().post(std::move(body), std::chrono::seconds(deadline_seconds.load()));
}

}  // namespace detail

}  // namespace pellix

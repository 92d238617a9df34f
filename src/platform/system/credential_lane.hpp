#pragma once
// The lane of the process's credential-store calls. The calls run one at a time on the lane's
// own thread, in the order they were asked, so that a keyring's unlock prompt comes up for one
// call at a time and a call that waits holds neither the main loop, nor a runtime worker, nor a
// thread of the blocking pool (which carries the HTTP transfers).
//
// Every call has a deadline, counted from its asking: a call whose turn has not come by then is
// answered without reaching the store, and one whose store call still waits has that call
// cancelled (libsecret dismisses an unlock prompt it opened). Either way the store's operations answer
// the call's work with credential_no_answer(), so each call is answered by its deadline
// whatever waits before it, the lane goes on with the next, and neither the lane's threads (two)
// nor its queue (the calls of the last deadline) grow while the store stays silent.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/blocking_pool.hpp"

typedef struct _GCancellable GCancellable;

namespace pellix {

// How long a call to the credential store may take from its asking to its answer, its wait for
// its turn included. The D-Bus peer's own time-out is as long, but counts from the call's turn.
inline constexpr std::chrono::seconds kCredentialCallDeadline{25};

// The deadline of the calls asked from now on (tests shorten it).
void set_credential_call_deadline(std::chrono::seconds deadline);

namespace detail {

// What the store's operations honour of the lane's call that runs on their thread.
struct CredentialCallBound {
  GCancellable* cancellable;  // cancelled at the call's deadline
  std::chrono::seconds allowed;
};

// The bound of the lane's call running on this thread; nullptr off the lane (no deadline).
const CredentialCallBound* current_credential_call();

// Hands `body` to the lane. It runs once: on the lane's thread in its turn, or, when its
// deadline comes first, at the deadline on the lane's watch thread, the store closed to it.
void post_credential_call(std::function<void()> body);

struct LaunchOnCredentialLane {
  template <class Job>
  void operator()(Job job) const {
    auto shared = std::make_shared<Job>(std::move(job));
    post_credential_call([shared] { (*shared)(); });
  }
};

}  // namespace detail

// Runs `work` (a callable that calls the credential store and returns a movable value) on the
// lane and resumes the awaiting coroutine on its executor with the result. The main loop never
// calls the store itself: a locked keyring waits for its user. A call past its deadline still
// runs `work`, whose store operations then fail at once with credential_no_answer(), so the
// answer carries the work's own texts around it.
template <class Work>
auto run_credential_call(Work work) -> boost::asio::awaitable<detail::WorkResult<Work>> {
  return detail::run_launched<detail::LaunchOnCredentialLane>(std::move(work));
}

}  // namespace pellix

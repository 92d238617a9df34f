#pragma once
// The one writer of standard output and of standard error. A thread that has a line to say
// (the session's reading loop, the rate limiter, the listener, the main loop) only queues it;
// a thread of the writer's own writes the queue out. When the reader of the stream does not
// drain it (a terminal paused with Ctrl-S, a pager not scrolled, a stuck log collector), the
// writer's thread waits in its write and nobody else does: the queue is bounded in bytes,
// lines beyond it are dropped and counted, and the count is said on the same stream as soon
// as the stream takes bytes again.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace pellix {

// What one stream may hold for a reader that does not keep up: the lines queued and the batch
// being written.
inline constexpr std::size_t kLineQueueBytes = 1024 * 1024;

// Queues one line (the newline is added) for standard output or standard error. Never waits
// for the stream; the line is dropped (and counted) when the queue is full.
void queue_stdout_line(std::string_view line);
void queue_stderr_line(std::string_view line);

// Waits until every line queued so far on both streams has been written, at most `limit`;
// false when the time ran out. For the end of the program and for tests that read what was
// written.
bool flush_lines(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace pellix

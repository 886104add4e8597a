// The HTTP server's handler threads. A handler that waits on a peer (the console, a LAN server,
// Syncthing) holds its thread for as long as the peer takes, up to a minute when one hangs; a
// fixed pool the size of the core count would then leave the UI itself unanswered. So the pool
// keeps a few threads and adds one whenever a job finds every thread busy, up to a ceiling.
// An added thread ends once it has been idle for a while, so a burst leaves no threads behind.
//
// Post may be called from any thread; Join from one thread, once no more jobs are posted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace api {

class WorkerPool {
 public:
  // `least` threads at once, at most `most` (at least `least`); a thread beyond `least` ends
  // after `idleEnd` without a job.
  WorkerPool(std::size_t least, std::size_t most, std::chrono::milliseconds idleEnd = std::chrono::seconds(10));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on a worker: an idle one, a new one, or the first that becomes free when the
  // ceiling is reached. After Join, jobs are dropped.
  void Post(std::function<void()> job);
  // Runs every job already posted, then ends and joins every thread.
  void Join();

  std::size_t Threads() const;

 private:
  void run();
  void addThread();  // with mu_ held
  void reapEnded();  // with mu_ held: joins the threads that ended on their own

  const std::size_t least_;
  const std::size_t most_;
  const std::chrono::milliseconds idleEnd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  // Threads not running a job: counted from their start, not from their first wait, so that
  // jobs posted in a burst are not given threads that are only late to begin waiting.
  std::size_t free_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
  // Threads that ended on their own and are not joined yet; they still count in threads_.
  std::vector<std::thread::id> ended_;
};

}  // namespace api

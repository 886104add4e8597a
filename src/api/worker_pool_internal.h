// The HTTP server's handler threads. A handler that waits on a peer (the console, a LAN server,
// Syncthing) holds its thread for as long as the peer takes, up to a minute when one hangs; a
// fixed pool the size of the core count would then leave the UI itself unanswered. So the pool
// keeps a few threads and adds one when a job has found every thread busy for a short while
// (`growAfter`), up to a ceiling. Short handlers clear a burst with the threads there are, which
// more threads would only slow down; threads are added for handlers that wait. An added thread
// ends once it has been idle for a while, so a burst leaves no threads behind. One more thread
// watches for jobs kept waiting; it sleeps while there are none.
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
  // after `idleEnd` without a job, and is added once a job has waited `growAfter` with every
  // thread busy.
  WorkerPool(std::size_t least, std::size_t most, std::chrono::milliseconds idleEnd = std::chrono::seconds(10),
             std::chrono::milliseconds growAfter = std::chrono::milliseconds(20));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on a worker: an idle one, one added after `growAfter`, or the first that
  // becomes free, whichever comes first. After Join, jobs are dropped.
  void Post(std::function<void()> job);
  // Runs every job already posted, then ends and joins every thread.
  void Join();

  std::size_t Threads() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    std::function<void()> fn;
    Clock::time_point posted;
  };

  void run();
  void watch();      // adds threads for jobs kept waiting, until Join
  void addThread();  // with mu_ held
  void reapEnded();  // with mu_ held: joins the threads that ended on their own
  std::size_t live() const;  // with mu_ held: the threads that have not ended
  // With mu_ held: the first job that no free thread will take, if the ceiling allows a thread.
  const Job* firstUnserved() const;

  const std::size_t least_;
  const std::size_t most_;
  const std::chrono::milliseconds idleEnd_;
  const std::chrono::milliseconds growAfter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watchCv_;
  std::deque<Job> jobs_;
  // Threads not running a job: counted from their start, not from their first wait, so that
  // jobs posted in a burst are not given threads that are only late to begin waiting.
  std::size_t free_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
  // Threads that ended on their own and are not joined yet; they still count in threads_.
  std::vector<std::thread::id> ended_;
  std::jthread watcher_;  // last: it starts once everything it uses exists
};

}  // namespace api

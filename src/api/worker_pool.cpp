#include "api/worker_pool_internal.h"

#include <algorithm>

namespace api {

WorkerPool::WorkerPool(std::size_t least, std::size_t most, std::chrono::milliseconds idleEnd,
                       std::chrono::milliseconds growAfter)
    : least_(least), most_(std::max(least, most)), idleEnd_(idleEnd), growAfter_(growAfter) {
  std::lock_guard lk(mu_);
  threads_.reserve(most_);
  for (std::size_t i = 0; i < least; ++i) addThread();
  watcher_ = std::jthread([this] { watch(); });
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::addThread() {
  ++free_;
  threads_.emplace_back([this] { run(); });
}

void WorkerPool::reapEnded() {
  for (auto id : ended_) {
    auto it = std::ranges::find_if(threads_, [id](const std::jthread& t) { return t.get_id() == id; });
    // It has left run() and holds nothing: the join returns at once.
    it->join();
    threads_.erase(it);
  }
  ended_.clear();
}

void WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    reapEnded();
    jobs_.push_back(Job{std::move(job), Clock::now()});
    // Each free thread takes one job; a job beyond them may have to wait behind a busy handler.
    if (jobs_.size() == free_ + 1) watchCv_.notify_one();
  }
  cv_.notify_one();
}

std::size_t WorkerPool::live() const { return threads_.size() - ended_.size(); }

const WorkerPool::Job* WorkerPool::firstUnserved() const {
  if (jobs_.size() <= free_ || live() >= most_) return nullptr;
  return &jobs_[free_];
}

void WorkerPool::watch() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    const Job* waiting = firstUnserved();
    if (waiting == nullptr) {
      watchCv_.wait(lk);
    } else if (auto due = waiting->posted + growAfter_; Clock::now() >= due) {
      reapEnded();
      addThread();
      cv_.notify_one();
    } else {
      watchCv_.wait_until(lk, due);
    }
  }
}

void WorkerPool::run() {
  std::unique_lock lk(mu_);
  const auto woken = [this] { return stopping_ || !jobs_.empty(); };
  for (;;) {
    if (live() <= least_) {
      // One of the threads kept: it has no time-out to wake for, so an idle pool costs no CPU.
      cv_.wait(lk, woken);
    } else if (!cv_.wait_for(lk, idleEnd_, woken)) {
      if (live() > least_) {
        --free_;
        ended_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(jobs_.front().fn);
    jobs_.pop_front();
    --free_;
    lk.unlock();
    job();
    lk.lock();
    ++free_;
  }
}

void WorkerPool::Join() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  watchCv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  // No thread is added once stopping_ is set, so the list no longer changes.
  for (auto& t : threads_) t.join();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return live();
}

}  // namespace api

#pragma once
// The task queue of the HTTP parts: a connection is served by a thread of its own, started when every
// thread is busy, up to a bound of hundreds. The server library's fixed pool gives each connection a
// thread until it ends, so a few silent peers (each held for the read time-out) stalled every other
// request behind them; here a silent peer holds only its own thread, and idle threads wait for the next
// connection instead of ending, so a burst does not start a thread per request again. A worker that
// takes the last idle place starts the next thread itself: the accept loop never waits for a thread to
// be made, so a burst of connections does not overflow the listen queue.
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace service {

class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t maxThreads) : maxThreads_(maxThreads) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
    if (threads_.empty()) {
      threads_.emplace_back([this] { Work(); });
    } else {
      ready_.notify_one();
    }
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, and every connection served
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      if (idle_ == 0 && threads_.size() < maxThreads_) threads_.emplace_back([this] { Work(); });
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace service

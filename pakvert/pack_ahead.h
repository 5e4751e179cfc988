// Records packed ahead of their write, on a few threads, for the writes
// that follow one another at an input's end: the jobs are packed in their
// order, a few ahead of the one the writing thread waits for, so that the
// records held at once stay few. Private to the converter's output files.
#ifndef PAKVERT_PACK_AHEAD_H
#define PAKVERT_PACK_AHEAD_H

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kit.h"

namespace pakvert_output {

// A job is begun only while fewer than `window` jobs are packed or being
// packed and not yet taken by the writing thread: their records are all that
// is held besides the samples. The writing thread packs a job itself when it
// comes to one that no thread has begun.
class PackAhead {
  public:
    PackAhead() = default;
    PackAhead(const PackAhead &) = delete;
    PackAhead &operator=(const PackAhead &) = delete;
    ~PackAhead() { finish(); }

    // Packs jobs 0 to `jobs` - 1 with `pack` (called once for each, on any
    // thread), as many at once as there are cores, at most three.
    void start(size_t jobs, std::function<void(size_t)> pack) {
        // The packer's process-wide settings are made before any thread packs.
        if (my_wordorder < 0) {
            get_my_wordorder();
        }
        kit_pack_ready();
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        window_ = std::clamp(cores, 2u, 3u);
        const unsigned threads = std::min(std::max(cores - 1, 1u), static_cast<unsigned>(window_));
        pack_ = std::move(pack);
        done_.assign(jobs, false);
        next_ = 0;
        taken_ = 0;
        for (unsigned t = 0; t < threads; ++t) {
            threads_.emplace_back([this] { work(); });
        }
    }

    // Job k is packed; the writing thread asks for the jobs in increasing
    // order. A k past the jobs does nothing.
    void wait(size_t k) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (k >= done_.size()) {
            return;
        }
        taken_ = k; // those before it have been written
        changed_.notify_all();
        if (next_ == k) {
            next_ = k + 1;
            lock.unlock();
            pack_(k);
            lock.lock();
            done_[k] = true;
            return;
        }
        changed_.wait(lock, [&] { return static_cast<bool>(done_[k]); });
    }

    // Begins nothing more and joins the threads.
    void finish() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            taken_ = done_.size();
            next_ = done_.size();
        }
        changed_.notify_all();
        for (std::thread &thread : threads_) {
            thread.join();
        }
        threads_.clear();
        done_.clear();
    }

  private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return next_ >= done_.size() || next_ < taken_ + window_; });
            if (next_ >= done_.size()) {
                return;
            }
            const size_t k = next_++;
            lock.unlock();
            pack_(k);
            lock.lock();
            done_[k] = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void(size_t)> pack_;
    std::vector<char> done_;
    size_t next_ = 0;  // the next job to begin
    size_t taken_ = 0; // the job the writing thread waits for or writes
    size_t window_ = 1;
    std::vector<std::thread> threads_;
};

} // namespace pakvert_output

#endif // PAKVERT_PACK_AHEAD_H

// A link that a thread keeps pointing back and forth between two targets, each time by
// making a new link and renaming it over the old one, as another user would to slip a
// folder of their own in after a check.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace quillmoth::testing {

class LinkSwapper {
 public:
  // Points `link` at `first` at once, then swaps it between `first` and `second` until
  // destroyed.
  LinkSwapper(std::filesystem::path link, std::filesystem::path first, std::filesystem::path second)
      : link_(std::move(link)), targets_{std::move(first), std::move(second)} {
    point_at(0);
    thread_ = std::jthread([this](std::stop_token stop) {
      for (int i = 1; !stop.stop_requested(); ++i) {
        point_at(i % 2);
        swaps_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~LinkSwapper() {
    thread_.request_stop();
    thread_.join();
  }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

  // How often the link was swapped so far.
  long swaps() const { return swaps_.load(std::memory_order_relaxed); }

 private:
  void point_at(int which) {
    const std::string fresh = link_.string() + ".swap";
    ::unlink(fresh.c_str());
    if (::symlink(targets_[which].c_str(), fresh.c_str()) == 0) (void)::rename(fresh.c_str(), link_.c_str());
  }

  std::filesystem::path link_;
  std::filesystem::path targets_[2];
  std::atomic<long> swaps_{0};
  std::jthread thread_;
};

}  // namespace quillmoth::testing

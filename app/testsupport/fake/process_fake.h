// A scripted process launcher for tests: records what was started and written, and
// answers with the scripted start error, write error and exit status.
#pragma once

#include <mutex>

#include "platform/process.h"

namespace quillmoth::platform {

// Hands out children with no process behind them: each is an index into the launcher's records,
// where its input, the closing of that input and a kill are noted under the launcher's mutex. The
// script is read at call time, so changing it also affects children already started. Children
// point back to the launcher, which must outlive them.
class FakeProcessLauncher final : public ProcessLauncher {
 public:
  struct Script {
    std::optional<std::string> start_error;
    std::optional<std::string> write_error;
    std::optional<int> exit_code = 0;  // none: the child never ends on its own
  };
  struct Record {
    ProcessSpec spec;
    std::string input;
    bool input_closed = false;
    bool killed = false;
  };

  Script script;

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) override {
    std::lock_guard lock(mutex_);
    if (script.start_error) return fail(*script.start_error);
    records_.push_back({spec, {}, false, false});
    // The child keeps an index because a later start() may make the vector move its records.
    return std::unique_ptr<ChildProcess>(std::make_unique<Child>(this, records_.size() - 1));
  }

 private:
  class Child final : public ChildProcess {
   public:
    Child(FakeProcessLauncher* owner, size_t index) : owner_(owner), index_(index) {}
    Status write_stdin(std::string_view bytes) override {
      std::lock_guard lock(owner_->mutex_);
      if (owner_->script.write_error) return fail(*owner_->script.write_error);
      owner_->records_[index_].input.append(bytes);
      return {};
    }
    void close_stdin() override {
      std::lock_guard lock(owner_->mutex_);
      owner_->records_[index_].input_closed = true;
    }
    Result<std::optional<int>> wait_for(std::chrono::milliseconds) override {
      std::lock_guard lock(owner_->mutex_);
      // A kill wins over the scripted status: 128 + 9 = 137, as shells report a child ended by
      // signal 9. The timeout is never waited out.
      if (owner_->records_[index_].killed) return std::optional<int>(128 + 9);
      return owner_->script.exit_code;
    }
    void kill() override {
      std::lock_guard lock(owner_->mutex_);
      owner_->records_[index_].killed = true;
    }

   private:
    FakeProcessLauncher* owner_;
    size_t index_;
  };

  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace quillmoth::platform

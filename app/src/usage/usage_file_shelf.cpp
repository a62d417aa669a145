#include "usage/usage_file_shelf.h"

namespace quillmoth {

// The shelf's pool takes its memory through this, which counts it.
class UsageFileShelf::CountingResource : public std::pmr::memory_resource {
 public:
  std::size_t reserved() const { return reserved_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* p = std::pmr::new_delete_resource()->allocate(bytes, alignment);
    reserved_ += bytes;
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    reserved_ -= bytes;
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::size_t reserved_ = 0;
};

UsageFileShelf::UsageFileShelf()
    : upstream_(std::make_unique<CountingResource>()),
      pool_(std::make_unique<std::pmr::unsynchronized_pool_resource>(upstream_.get())),
      entries_(pool_.get()) {}

UsageFileShelf::~UsageFileShelf() = default;

std::optional<UsageFileShelf::Glance> UsageFileShelf::glance(std::string_view path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  Glance g{it->second.offset, std::nullopt};
  if (it->second.stamped) g.read_at = it->second.stamp;
  return g;
}

void UsageFileShelf::restamp(std::string_view path, const FileStamp& stamp) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return;
  it->second.stamp = stamp;
  it->second.stamped = true;
}

std::optional<UsageFileState> UsageFileShelf::take(std::string_view path) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  UsageFileState state;
  state.cursor.offset = e.offset;
  if (e.model != 0) state.cursor.model = models_[e.model - 1];
  if (e.has_total) state.cursor.last_total.emplace(std::string(e.last_id), e.last_total);
  if (e.stamped) state.read_at = e.stamp;
  entries_.erase(it);
  return state;
}

void UsageFileShelf::put(std::string_view path, const UsageFileState& state) {
  auto it = entries_.find(path);
  if (it == entries_.end()) it = entries_.emplace(std::pmr::string(path, pool_.get()), Entry(pool_.get())).first;
  Entry& e = it->second;
  e.offset = state.cursor.offset;
  e.model = model_number(state.cursor.model);
  e.stamped = state.read_at.has_value();
  e.stamp = state.read_at.value_or(FileStamp{});
  e.has_total = state.cursor.last_total.has_value();
  if (e.has_total) {
    e.last_id.assign(state.cursor.last_total->first);
    e.last_total = state.cursor.last_total->second;
  } else {
    e.last_id.clear();
    e.last_total = CodexUsageTotal();
  }
  e.last_id.shrink_to_fit();
}

std::size_t UsageFileShelf::bytes_reserved() const { return upstream_->reserved(); }

std::uint32_t UsageFileShelf::model_number(const std::optional<std::string>& model) {
  if (!model) return 0;
  auto [it, added] = model_numbers_.try_emplace(*model, static_cast<std::uint32_t>(models_.size() + 1));
  if (added) models_.push_back(*model);
  return it->second;
}

}  // namespace quillmoth

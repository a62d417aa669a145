/*
 * Remembers for each log file how far it was read and its stamp, in one of two forms, and a path
 * is held live in at most one of them at a time. Full states live in a map whose nodes and texts
 * come from a counted pool; bare ones are fixed-size records found through an open-addressing
 * table, their names packed into large blocks. Putting a file in one form removes it from the
 * other. Taking a bare file only marks its record dead, so a later put of the same path can revive
 * it, and dead records go when the table is rebuilt.
 */
#include "usage/usage_file_shelf.h"

#include <algorithm>
#include <functional>
#include <utility>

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

// Each of the three is built from the one before, so their declaration order matters: the map is
// destroyed first, while the pool it returns memory to still exists.
UsageFileShelf::UsageFileShelf()
    : upstream_(std::make_unique<CountingResource>()),
      pool_(std::make_unique<std::pmr::unsynchronized_pool_resource>(upstream_.get())),
      entries_(pool_.get()) {}

// Defined here because the unique_ptr needs the complete CountingResource to delete it.
UsageFileShelf::~UsageFileShelf() = default;

namespace {

// "/a/b.jsonl" gives "/a" and "b.jsonl"; a path without a slash gets an empty folder. Both views
// point into the caller's path.
std::pair<std::string_view, std::string_view> folder_and_name(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::size_t slot_hash(std::uint32_t folder, std::string_view name) {
  return std::hash<std::string_view>{}(name) ^ (static_cast<std::size_t>(folder) * 0x9E3779B97F4A7C15ull);
}

}  // namespace

// With blocks of 65,536 bytes, a name_at of 65,546 means block 1, place 10. The view holds until
// the next rebuild frees the blocks.
std::string_view UsageFileShelf::bare_name(const Bare& b) const {
  return {name_blocks_[b.name_at / kNameBlock].get() + b.name_at % kNameBlock, b.name_size};
}

// Also returns records that were taken off, so callers have to check `live` before using one.
const UsageFileShelf::Bare* UsageFileShelf::find_bare(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  const auto [folder, name] = folder_and_name(path);
  auto f = folder_numbers_.find(folder);
  if (f == folder_numbers_.end()) return nullptr;
  // Works as a modulo because rebuild_bare only makes tables whose size is a power of two.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = slot_hash(f->second, name) & mask;; s = (s + 1) & mask) {
    // An empty slot ends the search. This is why taken records keep their slots: clearing one
    // would hide the files placed after it. The table is at most half full, so an empty slot is
    // always reached.
    if (slots_[s] == 0) return nullptr;
    const Bare& b = bare_at(slots_[s] - 1);
    if (b.folder == f->second && bare_name(b) == name) return &b;
  }
}

UsageFileShelf::Bare* UsageFileShelf::find_bare(std::string_view path) {
  return const_cast<Bare*>(static_cast<const UsageFileShelf*>(this)->find_bare(path));
}

std::uint32_t UsageFileShelf::add_name(std::string_view name) {
  // A name is never split over two blocks: with 65,500 bytes used, a name of 60 opens a new block
  // and the last 36 bytes stay unused.
  if (name_block_used_ + name.size() > kNameBlock) {
    name_blocks_.push_back(std::make_unique<char[]>(kNameBlock));
    name_block_used_ = 0;
  }
  const auto at = static_cast<std::uint32_t>((name_blocks_.size() - 1) * kNameBlock + name_block_used_);
  std::copy(name.begin(), name.end(), name_blocks_.back().get() + name_block_used_);
  name_block_used_ += name.size();
  return at;
}

// Blocks don't move when another is added, so the returned reference stays good until
// rebuild_bare.
UsageFileShelf::Bare& UsageFileShelf::add_bare(const Bare& b) {
  if (bare_count_ == bare_blocks_.size() * kBareBlock) bare_blocks_.push_back(std::make_unique<Bare[]>(kBareBlock));
  Bare& slot = bare_at(bare_count_++);
  slot = b;
  return slot;
}

void UsageFileShelf::rebuild_bare(std::size_t room) {
  // The old blocks are held here until the end, since the names are copied out of them below.
  std::vector<std::unique_ptr<Bare[]>> old = std::move(bare_blocks_);
  const std::size_t old_count = bare_count_;
  std::vector<std::unique_ptr<char[]>> old_blocks = std::move(name_blocks_);
  bare_blocks_.clear();
  bare_count_ = 0;
  name_blocks_.clear();
  // Marks the block as full, so that the next name opens a new one.
  name_block_used_ = kNameBlock;
  // Twice the room, rounded up to a power of two: a room of 12 needs 24 and gets 32 slots.
  std::size_t slots = 16;
  while (slots < 2 * room) slots *= 2;
  // Swapping in a new vector frees the old table's memory, which assigning to it would keep as
  // capacity.
  std::vector<std::uint32_t>(slots, 0).swap(slots_);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < old_count; ++i) {
    const Bare& b = old[i / kBareBlock][i % kBareBlock];
    if (!b.live) continue;
    const std::string_view name(old_blocks[b.name_at / kNameBlock].get() + b.name_at % kNameBlock, b.name_size);
    Bare copy = b;
    copy.name_at = add_name(name);
    add_bare(copy);
    std::size_t s = slot_hash(b.folder, name) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    // add_bare has already raised the count, so this is the record's place plus one, leaving 0 to
    // mean empty.
    slots_[s] = static_cast<std::uint32_t>(bare_count_);
  }
}

void UsageFileShelf::put_bare(std::string_view path, std::uint64_t offset, const std::optional<FileStamp>& stamp) {
  Bare* b = find_bare(path);
  if (!b) {
    // Room for it: the table at most half full, the records taken off the shelf left out
    // once they are as many as the ones on it.
    const std::size_t taken = bare_count_ - bare_live_;
    // An empty shelf comes through here too (2 > 0) and gets its first 16 slots. With 8 live
    // records in them, the ninth gives 18 > 16 and a rebuild with room for 12. This must run
    // before add_name, as it replaces the name blocks.
    if (2 * (bare_count_ + 1) > slots_.size() || (taken > 1024 && taken > bare_live_)) {
      rebuild_bare(std::max<std::size_t>(bare_live_ + 1, bare_live_ + bare_live_ / 2));
    }
    const auto [folder, name] = folder_and_name(path);
    auto f = folder_numbers_.find(folder);
    if (f == folder_numbers_.end()) {
      f = folder_numbers_.emplace(std::string(folder), static_cast<std::uint32_t>(folders_.size())).first;
      folders_.emplace_back(folder);
    }
    Bare fresh;
    fresh.folder = f->second;
    fresh.name_at = add_name(name);
    fresh.name_size = static_cast<std::uint16_t>(name.size());
    b = &add_bare(fresh);
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = slot_hash(fresh.folder, name) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(bare_count_);
  }
  // Fresh and revived records both arrive with `live` false and are counted here; overwriting a
  // live one leaves the count alone.
  if (!b->live) ++bare_live_;
  b->live = true;
  b->offset = offset;
  b->stamped = stamp.has_value();
  b->stamp = stamp.value_or(FileStamp{});
}

void UsageFileShelf::drop_bare(std::string_view path) {
  if (Bare* b = find_bare(path); b && b->live) {
    b->live = false;
    --bare_live_;
  }
}

std::optional<UsageFileShelf::Glance> UsageFileShelf::glance(std::string_view path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) {
    const Bare* b = find_bare(path);
    if (!b || !b->live) return std::nullopt;
    Glance g{b->offset, std::nullopt, true};
    if (b->stamped) g.read_at = b->stamp;
    return g;
  }
  Glance g{it->second.offset, std::nullopt};
  if (it->second.stamped) g.read_at = it->second.stamp;
  return g;
}

void UsageFileShelf::restamp(std::string_view path, const FileStamp& stamp) {
  auto it = entries_.find(path);
  if (it == entries_.end()) {
    // A taken record is still found, but must not be stamped as if it were on the shelf.
    if (Bare* b = find_bare(path); b && b->live) {
      b->stamp = stamp;
      b->stamped = true;
    }
    return;
  }
  it->second.stamp = stamp;
  it->second.stamped = true;
}

std::optional<UsageFileState> UsageFileShelf::take(std::string_view path) {
  auto it = entries_.find(path);
  if (it == entries_.end()) {
    Bare* b = find_bare(path);
    if (!b || !b->live) return std::nullopt;
    UsageFileState state;
    state.cursor.offset = b->offset;
    if (b->stamped) state.read_at = b->stamp;
    state.bare = true;
    b->live = false;
    --bare_live_;
    return state;
  }
  const Entry& e = it->second;
  UsageFileState state;
  state.cursor.offset = e.offset;
  if (e.model != 0) state.cursor.model = models_[e.model - 1];
  if (e.has_total) state.cursor.last_total.emplace(std::string(e.last_id), e.last_total);
  if (e.stamped) state.read_at = e.stamp;
  // Only after the copies above, because `e` refers into this node.
  entries_.erase(it);
  return state;
}

void UsageFileShelf::put(std::string_view path, const UsageFileState& state) {
  if (state.bare) {
    // Otherwise the file would be counted twice in size(), and glance and take would go on finding
    // this older entry first.
    if (auto kept = entries_.find(path); kept != entries_.end()) entries_.erase(kept);
    put_bare(path, state.cursor.offset, state.read_at);
    return;
  }
  drop_bare(path);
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
  // A shorter id assigned over a longer one would otherwise keep the longer one's capacity.
  e.last_id.shrink_to_fit();
}

// The pool's share is what it holds from upstream, spare room included, so it need not fall when
// entries are erased.
std::size_t UsageFileShelf::bytes_reserved() const {
  std::size_t bare = name_blocks_.size() * kNameBlock + bare_blocks_.size() * kBareBlock * sizeof(Bare) +
                     slots_.capacity() * sizeof(std::uint32_t);
  for (const std::string& f : folders_) bare += sizeof(std::string) + f.capacity() + 48;  // and its number's node
  return upstream_->reserved() + bare;
}

// Numbers start at 1, as 0 stands for no model. Names are never removed, so a number stored in an
// entry stays valid.
std::uint32_t UsageFileShelf::model_number(const std::optional<std::string>& model) {
  if (!model) return 0;
  auto [it, added] = model_numbers_.try_emplace(*model, static_cast<std::uint32_t>(models_.size() + 1));
  if (added) models_.push_back(*model);
  return it->second;
}

}  // namespace quillmoth

#include "ipc/reply_shapes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/util/json_types.h"
#include "desktop/windows/surface_commands.h"
#include "monitors/codex_work/codex_work_usage.h"
#include "voice/voice_types.h"
#include "account/records.h"
#include "desktop/windows/surface_context.h"

namespace quillmoth {
namespace {

// Why `value` does not have the JSON form `form` (reply notation); empty when it does.
std::string misfit(const OrderedJson& value, std::string_view form);

std::string shape_misfit(const OrderedJson& value, const ReplyShape& shape) {
  if (!value.is_object()) return std::string(shape.name) + " is not an object";
  std::vector<std::string> keys, wanted;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  for (const auto& f : shape.fields) wanted.emplace_back(f.key);
  if (keys != wanted) return std::string(shape.name) + ": keys differ from the shape";
  for (const auto& f : shape.fields) {
    if (auto why = misfit(value[std::string(f.key)], f.form); !why.empty())
      return std::string(shape.name) + "." + std::string(f.key) + ": " + why;
  }
  return {};
}

std::string part_misfit(const OrderedJson& value, std::string_view part) {
  if (part.ends_with("[]")) {
    if (!value.is_array()) return "not a list";
    for (const auto& item : value)
      if (auto why = part_misfit(item, part.substr(0, part.size() - 2)); !why.empty()) return why;
    return {};
  }
  if (part == "null") return value.is_null() ? "" : "not null";
  if (part == "text") return value.is_string() ? "" : "not a text";
  if (part == "number") return value.is_number() ? "" : "not a number";
  if (part == "bool") return value.is_boolean() ? "" : "not a bool";
  if (const ReplyShape* shape = find_reply_shape(part)) return shape_misfit(value, *shape);
  return "undescribed form " + std::string(part);
}

std::string misfit(const OrderedJson& value, std::string_view form) {
  std::string first;
  for (size_t from = 0;;) {
    size_t at = form.find(" | ", from);
    auto why = part_misfit(value, form.substr(from, at == std::string_view::npos ? at : at - from));
    if (why.empty()) return {};
    if (first.empty()) first = why;
    if (at == std::string_view::npos) return first;
    from = at + 3;
  }
}

// Each writer's output, with its optional keys filled and left empty, has exactly the
// keys of its described shape in the same order, each of the described form: the front
// end's contract is generated from the shapes, so a writer drifting from them is a view
// reading keys that are not sent.
TEST(ReplyShapes, WritersSendTheDescribedShapes) {
  using monitors::WorkUsage;
  voice::VoiceStateSnapshot full{7, "recording", "正在听", 1'700'000'000'000, "m", "t", 1200};
  windows::SurfaceContext at_edge, not_at_edge;
  not_at_edge.edge_placement_unavailable = "此 Wayland 会话没有 Xwayland";
  struct Case {
    std::string_view shape;
    OrderedJson written;
  } cases[] = {
      {"WorkUsage", monitors::work_usage_json(WorkUsage{"ready", "m", "credits", {{"2026-03-01", 2.5}}, "2026-03-02T10:00:00Z"})},
      {"WorkUsage", monitors::work_usage_json(WorkUsage{"disabled", "Codex 采集已关闭", {}, {}, {}})},
      {"VoiceStateSnapshot", voice::write_snapshot(full)},
      {"VoiceStateSnapshot", voice::write_snapshot(voice::idle_snapshot(3))},
      {"PanelPlacement", windows::panel_placement_json(at_edge)},
      {"PanelPlacement", windows::panel_placement_json(not_at_edge)},
      {"VoiceLevel", voice::write_level(0.25f, 0.75f)},
      {"VoiceQuotaChange", account::voice_quota_event_payload("u1", std::nullopt)},
  };
  for (const auto& c : cases) {
    const ReplyShape* shape = find_reply_shape(c.shape);
    ASSERT_NE(shape, nullptr) << c.shape;
    EXPECT_EQ(shape_misfit(c.written, *shape), "") << c.written.dump();
  }
}

// The check itself sees the drifts that matter: a key renamed, a null where none may be,
// a list item of the wrong form.
TEST(ReplyShapes, MisfitsAreSeen) {
  const ReplyShape& usage = *find_reply_shape("WorkUsage");
  OrderedJson good = monitors::work_usage_json(monitors::WorkUsage{"ready", "m", {}, {{"2026-03-01", 1}}, {}});
  ASSERT_EQ(shape_misfit(good, usage), "");
  OrderedJson renamed = good;
  renamed.erase("syncedAt");
  renamed["synced_at"] = nullptr;
  OrderedJson null_state = good;
  null_state["state"] = nullptr;
  OrderedJson bad_day = good;
  bad_day["days"][0]["value"] = "1";
  for (const auto& bad : {renamed, null_state, bad_day}) EXPECT_NE(shape_misfit(bad, usage), "") << bad.dump();
}

}  // namespace
}  // namespace quillmoth

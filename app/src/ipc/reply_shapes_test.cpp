#include "ipc/reply_shapes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ipc/command_table.h"
#include "ipc/event_table.h"
#include "reply_check/reply_shape_check.h"

namespace quillmoth {
namespace {

using reply_check::form_misfit;
using reply_check::shape_misfit;

// Whether every alternative of `form` is a word of the notation, a quoted word or a
// described shape.
bool form_reads(std::string_view form) {
  for (size_t from = 0;;) {
    size_t at = form.find(" | ", from);
    std::string_view part = form.substr(from, at == std::string_view::npos ? at : at - from);
    if (part.ends_with("[]") || part.ends_with("{}")) part.remove_suffix(2);
    bool word = part.size() >= 2 && part.front() == '\'' && part.back() == '\'';
    if (!word && part != "null" && part != "text" && part != "number" && part != "bool" && !find_reply_shape(part))
      return false;
    if (at == std::string_view::npos) return true;
    from = at + 3;
  }
}

// Every writer's output, with its optional keys filled and left out, has exactly the keys
// of its described shape in the same order, each of the described form; and every
// described shape is met by some writer's output, so none stands in the contract
// unchecked. The front end's contract is generated from the shapes: a writer drifting
// from them is a view reading keys that are not sent.
TEST(ReplyShapes, WritersSendTheDescribedShapes) {
  std::set<std::string> fitted;
  for (const auto& part : {reply_check::app_written(), reply_check::account_written(), reply_check::workbench_written()}) {
    for (const auto& w : part) {
      ASSERT_TRUE(form_reads(w.shape)) << w.shape;
      EXPECT_EQ(form_misfit(w.json, w.shape, &fitted), "") << w.shape << ": " << w.json.dump();
    }
  }
  for (const auto& shape : reply_shapes()) EXPECT_TRUE(fitted.contains(std::string(shape.name))) << shape.name << " is fed by no writer";
}

// Every form the shapes use reads, and each name is described once: a typo in a table
// would otherwise reach the contract as a name of the hand-written types.
TEST(ReplyShapes, EveryFormIsOfTheNotation) {
  std::set<std::string_view> names;
  for (const auto& shape : reply_shapes()) {
    EXPECT_TRUE(names.insert(shape.name).second) << shape.name << " described twice";
    EXPECT_NE(shape.fields.empty(), shape.form.empty()) << shape.name << ": a record or a named form, not both";
    if (!shape.form.empty()) {
      EXPECT_TRUE(form_reads(shape.form)) << shape.name;
    }
    for (const auto& f : shape.fields) EXPECT_TRUE(form_reads(f.form)) << shape.name << "." << f.key;
  }
  EXPECT_FALSE(form_reads("text | WorkDays"));
}

// Every command's reply and every event's payload is of the notation, so each record the
// page receives is a described one.
TEST(ReplyShapes, RepliesAndEventsUseDescribedShapes) {
  for (const auto& c : command_table())
    EXPECT_TRUE(c.reply == "never" || form_reads(c.reply)) << c.name << ": " << c.reply;
  for (const auto& e : events::kEventSpecs) EXPECT_TRUE(form_reads(e.payload)) << e.name << ": " << e.payload;
}

// The check itself sees the drifts that matter: a key renamed, moved or missing, a null
// where none may be, a list item of the wrong form, a word outside its set; and lets pass
// a key the shape allows to be left out.
TEST(ReplyShapes, MisfitsAreSeen) {
  ReplyField fields[] = {{"state", "'ready' | 'error'"}, {"note?", "text"}, {"days", "WorkDay[]"}, {"extra", "number{}"}};
  ReplyShape shape{"Probe", "", fields};
  OrderedJson good = {{"state", "ready"}, {"days", {{{"date", "2026-03-01"}, {"value", 1}}}}, {"extra", {{"a", 1}}}};
  ASSERT_EQ(shape_misfit(good, shape), "");
  OrderedJson with_note = {{"state", "error"}, {"note", "n"}, {"days", OrderedJson::array()}, {"extra", OrderedJson::object()}};
  EXPECT_EQ(shape_misfit(with_note, shape), "");
  struct Bad {
    const char* why;
    OrderedJson json;
  } bad[] = {
      {"renamed", {{"State", "ready"}, {"days", OrderedJson::array()}, {"extra", OrderedJson::object()}}},
      {"moved", {{"days", OrderedJson::array()}, {"state", "ready"}, {"extra", OrderedJson::object()}}},
      {"missing", {{"state", "ready"}, {"days", OrderedJson::array()}}},
      {"null", {{"state", nullptr}, {"days", OrderedJson::array()}, {"extra", OrderedJson::object()}}},
      {"word", {{"state", "cached"}, {"days", OrderedJson::array()}, {"extra", OrderedJson::object()}}},
      {"item", {{"state", "ready"}, {"days", {{{"date", "x"}, {"value", "1"}}}}, {"extra", OrderedJson::object()}}},
      {"map value", {{"state", "ready"}, {"days", OrderedJson::array()}, {"extra", {{"a", "1"}}}}},
      {"not optional null", {{"state", "ready"}, {"note", nullptr}, {"days", OrderedJson::array()}, {"extra", OrderedJson::object()}}},
  };
  for (const auto& b : bad) EXPECT_NE(shape_misfit(b.json, shape), "") << b.why;
  EXPECT_NE(shape_misfit(OrderedJson("top"), *find_reply_shape("SurfaceState")), "");
  EXPECT_EQ(form_misfit(OrderedJson("left"), "DockSide | null"), "");
  EXPECT_NE(form_misfit(OrderedJson("bottom"), "DockSide | null"), "");
}

}  // namespace
}  // namespace quillmoth

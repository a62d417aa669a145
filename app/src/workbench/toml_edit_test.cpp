/*
 * Exercises TomlDocument's in-place edits against small literal texts and a folder of sample TOML
 * files. The usual path is to read a text, parse it through a helper, apply one or more edits,
 * then check both the exact bytes of the result and the values toml++ reads from it. toml++ serves
 * as the independent judge: expected values come from parsing the original text and changing the
 * resulting table. Tests share no state, since documents are parsed inside the test that edits
 * them. Some checks lean on the exact content of a sample file, so changing a sample can change
 * what a test must expect.
 */
#include "workbench/toml_edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillmoth::workbench {
namespace {

namespace fs = std::filesystem;
using Path = std::vector<std::string>;

// The folder hangs off a compile-time macro, so the samples are read from the source tree rather
// than from a copy beside the test program.
fs::path corpus_dir() { return fs::path(QUILLMOTH_APP_SOURCE_DIR) / "workbench" / "testdata" / "toml"; }

// Binary mode keeps CRLF line ends and the byte-order mark as stored; text mode would turn CRLF
// into LF on Windows and the CRLF checks would lose their meaning. A file that cannot be opened
// gives the empty string, not an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string corpus(std::string_view name) { return read_text(corpus_dir() / std::string(name)); }

// For texts that must parse; a test of broken text calls TomlDocument::parse itself. The error is
// only read when there is one, hence the conditional in the message.
TomlDocument parsed(std::string text) {
  auto doc = TomlDocument::parse(std::move(text));
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error());
  return std::move(*doc);
}

// The values toml++ reads from `text`, without the entry `path`.
toml::table values_without(const std::string& text, const Path& path) {
  // The loop stops one key short of the end, so parent is the table that holds the last key: for
  // {"model_providers", "u"} it takes one step, for a one-key path none. Only the entry is erased.
  // A parent left empty stays in the result, which is why some callers compare through pruned.
  toml::table t = toml::parse(text);
  toml::table* parent = &t;
  for (std::size_t k = 0; k + 1 < path.size(); ++k) parent = parent->get_as<toml::table>(path[k]);
  if (parent != nullptr) parent->erase(path.back());
  return t;
}

// Walks the whole sample folder, so a new sample file is covered without touching this test.
TEST(TomlEditCorpus, EveryFileRoundTripsAndEachValueSpanHoldsItsValue) {
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(corpus_dir())) {
    SCOPED_TRACE(entry.path().filename().string());
    std::string text = read_text(entry.path());
    TomlDocument doc = parsed(text);
    EXPECT_EQ(doc.text(), text);
    for (const TomlStatement& st : doc.statements()) {
      // Headers carry no value text, so only key/value statements have a span to check.
      if (st.kind != TomlStatement::Kind::key_value) continue;
      // Values inside arrays of tables cannot be addressed by path; the rest must match
      // what toml++ reads for the same path.
      Path full = st.full_path();
      // The walk starts at the root and takes one full_path part per step. A part that meets
      // something other than a table, such as the array behind a [[header]], ends it with a null
      // node.
      const toml::node* node = &doc.values();
      for (const std::string& part : full) {
        node = node->is_table() ? node->as_table()->get(part) : nullptr;
        if (node == nullptr) break;
      }
      if (node == nullptr) continue;
      // The spans are byte offsets into the document's text, which was just shown to equal this
      // string, so they can index it directly.
      std::string value_text = text.substr(st.value_begin, st.value_end - st.value_begin);
      // Putting "v = " in front makes the bare value a document of its own. A span that cut a
      // string in half would fail to parse here, and one that cut 123 to 12 would give another
      // value below.
      toml::table alone = toml::parse("v = " + value_text);
      toml::table expected;
      // The node toml++ read goes under the same key v, so two whole tables can be compared
      // whatever type the value has.
      expected.insert("v", *node);
      EXPECT_EQ(alone, expected) << value_text;
      // A statement covers whole lines.
      EXPECT_TRUE(st.end == text.size() || text[st.end - 1] == '\n');
    }
    ++files;
  }
  // Without this floor an empty sample folder would let the test pass having checked nothing.
  EXPECT_GE(files, 10u);
}

// The table pins one path per situation, and the same document can hold several kinds. The last
// two rows go together: "a.b" is a single quoted key, so asking for "a" alone must find nothing.
TEST(TomlEditCorpus, TableKindsAreReportedSoCallersCanRefuse) {
  TomlDocument dotted = parsed(corpus("dotted_keys.toml"));
  TomlDocument inl = parsed(corpus("inline_tables.toml"));
  TomlDocument arrays = parsed(corpus("arrays_of_tables.toml"));
  TomlDocument order = parsed(corpus("out_of_order.toml"));
  struct Case {
    const TomlDocument* doc;
    Path path;
    TomlTableKind kind;
  } cases[] = {
      {&dotted, {"model_providers"}, TomlTableKind::dotted},
      {&dotted, {"model_providers", "custom"}, TomlTableKind::dotted},
      {&dotted, {"mcp_servers"}, TomlTableKind::standard},
      {&dotted, {"mcp_servers", "inline"}, TomlTableKind::inline_table},
      {&dotted, {"mcp_servers", "dotted"}, TomlTableKind::dotted},
      {&dotted, {"model_provider"}, TomlTableKind::not_a_table},
      {&dotted, {"tools"}, TomlTableKind::standard},
      {&dotted, {"nothing"}, TomlTableKind::absent},
      {&inl, {"model_providers"}, TomlTableKind::inline_table},
      {&inl, {"mcp_servers", "s"}, TomlTableKind::inline_table},
      {&arrays, {"profiles"}, TomlTableKind::array_of_tables},
      {&arrays, {"mcp_servers", "first"}, TomlTableKind::standard},
      {&order, {"model_providers"}, TomlTableKind::standard},  // only implied by sub-table headers
      {&order, {"mcp_servers", "a.b"}, TomlTableKind::standard},
      {&order, {"mcp_servers", "a"}, TomlTableKind::absent},
  };
  // The cases hold pointers to the four documents above, which therefore have to stay alive and
  // unmoved until this loop is done.
  for (const Case& c : cases) {
    EXPECT_EQ(c.doc->table_kind(c.path), c.kind) << toml_path(c.path);
  }
}

// Each case names strings that occur only in the removed table or its sub-tables, so finding one
// afterwards means that a piece was left behind.
TEST(TomlEditRemove, StandardTablesGoWithTheirSubTablesWherevererTheyStand) {
  std::string text = corpus("out_of_order.toml");
  struct Case {
    Path path;
    std::vector<std::string> gone;
  } cases[] = {
      {{"model_providers", "quillmoth_b"}, {"quillmoth_b", "X-Team"}},
      {{"mcp_servers", "alpha"}, {"alpha", "Authorization"}},
      {{"mcp_servers", "a.b"}, {"dotted-name"}},
      {{"mcp_servers", "beta"}, {"TOKEN", "[mcp_servers.beta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toml_path(c.path));
    // Parsing afresh for each case keeps the removals independent of one another.
    TomlDocument doc = parsed(text);
    ASSERT_TRUE(doc.remove_table(c.path).has_value());
    // No pruning is needed here: both parents still hold another table after any one of these
    // removals, so neither disappears.
    EXPECT_EQ(toml::parse(doc.text()), values_without(text, c.path));
    for (const std::string& g : c.gone) EXPECT_EQ(doc.text().find(g), std::string::npos) << doc.text();
    // Three line feeds in a row are two blank lines, the gap that would remain if a block were cut
    // out and the blank lines on both sides of it stayed.
    EXPECT_EQ(doc.text().find("\n\n\n"), std::string::npos) << doc.text();
  }
}

// Drops tables that hold nothing: a parent that only sub-table headers implied is gone
// once its last sub-table is removed, which readers cannot tell from an empty table.
toml::table pruned(toml::table t) {
  // Names are collected first and erased after the loop, because erasing during the iteration
  // would invalidate it. They are copied into strings, so they do not depend on the entries being
  // erased.
  std::vector<std::string> empty;
  for (auto& [k, v] : t) {
    // Children are pruned before they are tested, so a table that holds only empty tables counts
    // as empty too: {a = {b = {}}} becomes {}. Values of other types, arrays included, are left as
    // they are.
    if (auto* sub = v.as_table()) {
      *sub = pruned(*sub);
      if (sub->empty()) empty.emplace_back(k.str());
    }
  }
  for (const std::string& k : empty) t.erase(k);
  return t;
}

// Takes the standard tables one at a time and, for each, checks a removal and a replacement
// separately, both starting from the untouched text.
TEST(TomlEditCorpus, EveryStandardTableCanBeRemovedOrReplacedAloneInEveryFile) {
  for (const auto& entry : fs::directory_iterator(corpus_dir())) {
    std::string text = read_text(entry.path());
    TomlDocument original = parsed(text);
    for (const TomlStatement& st : original.statements()) {
      // A header's own path is in key, so it can be handed straight to table_kind. Array headers
      // are passed over, as is any header whose path is not reported as standard.
      if (st.kind != TomlStatement::Kind::table_header || original.table_kind(st.key) != TomlTableKind::standard) {
        continue;
      }
      SCOPED_TRACE(entry.path().filename().string() + " " + toml_path(st.key));
      TomlDocument removed = parsed(text);
      ASSERT_TRUE(removed.remove_table(st.key).has_value());
      // Both sides are pruned because removing the last sub-table also removes a parent that had
      // no header, while values_without keeps that parent as an empty table.
      EXPECT_EQ(pruned(removed.values()), pruned(values_without(text, st.key)));

      TomlDocument replaced = parsed(text);
      // The new table has a key of its own, fresh, so members left over from the old table would
      // show up as a difference.
      ASSERT_TRUE(replaced.put_table(st.key, TomlItem::table({{"fresh", TomlItem::number(1)}})).has_value());
      // The expected values are the original without the table, plus the new table set by hand
      // under the same parent. A replacement keeps its parent defined, so the comparison below is
      // exact and needs no pruning.
      toml::table expected = values_without(text, st.key);
      toml::table* parent = &expected;
      for (std::size_t k = 0; k + 1 < st.key.size(); ++k) parent = parent->get_as<toml::table>(st.key[k]);
      ASSERT_NE(parent, nullptr);
      parent->insert_or_assign(st.key.back(), toml::table{{"fresh", 1}});
      EXPECT_EQ(replaced.values(), expected);
    }
  }
}

// Compares text rather than values, since comments and blank lines do not appear in what toml++
// returns.
TEST(TomlEditRemove, KeepsCommentsAndLayoutOfTheRest) {
  std::string text = corpus("comments_everywhere.toml");
  TomlDocument doc = parsed(text);
  ASSERT_TRUE(doc.remove_table(Path{"model_providers", "quillmoth_old"}).has_value());
  // The removed block ends with the line of the table's last key. The expected text is the sample
  // with just these bytes taken out.
  std::string removed =
      "[model_providers.quillmoth_old]\nname = \"Old managed\"\nbase_url = \"https://old.example/v1\"\n";
  std::string expected = text;
  expected.erase(expected.find(removed), removed.size());
  EXPECT_EQ(doc.text(), expected);
  // The comment after the table's last key stays for whatever follows.
  EXPECT_NE(doc.text().find("# a comment after the last key"), std::string::npos);
}

// One text is compared after three refused edits, so a refusal that had already changed something
// would be seen. The third tries to add a standard table below a parent made of dotted keys, which
// put_table turns down because of the parent.
TEST(TomlEditRemove, RefusesTablesThatAreNotStandardAndChangesNothing) {
  TomlDocument dotted = parsed(corpus("dotted_keys.toml"));
  std::string before = dotted.text();
  EXPECT_FALSE(dotted.remove_table(Path{"model_providers", "custom"}).has_value());
  EXPECT_FALSE(dotted.remove_table(Path{"mcp_servers", "inline"}).has_value());
  EXPECT_FALSE(dotted.put_table(Path{"model_providers", "quillmoth_x"}, TomlItem::table()).has_value());
  EXPECT_EQ(dotted.text(), before);
  TomlDocument inl = parsed(corpus("inline_tables.toml"));
  EXPECT_FALSE(inl.put_table(Path{"mcp_servers", "n"}, TomlItem::table()).has_value());
  // Removing what is not there succeeds, even when the parent is missing as well.
  EXPECT_TRUE(inl.remove_table(Path{"nothing", "here"}).has_value());
}

// The three spaces before the comment are part of the expected line: only the value's own span is
// rewritten, not the rest of the line.
TEST(TomlEditRootKey, SetInPlaceKeepsTheLineComment) {
  TomlDocument doc = parsed(corpus("comments_everywhere.toml"));
  ASSERT_TRUE(doc.set_root_value("model", TomlItem::text("o3")).has_value());
  EXPECT_NE(doc.text().find("model = \"o3\"   # the model I like\n"), std::string::npos);
  EXPECT_EQ(doc.values()["model"].value<std::string>(), "o3");
}

// The samples cover different places for the insertion: no text at all, comments only, a last line
// without a line end, a byte-order mark, and files with tables. A key written after a header would
// belong to that table and would not be found at the root.
TEST(TomlEditRootKey, NewKeysLandInTheRootSectionNotInTheLastTable) {
  for (std::string name : {"comments_everywhere.toml", "out_of_order.toml", "multiline_strings.toml", "crlf.toml",
                           "bom.toml", "no_final_newline.toml", "empty.toml", "only_comments.toml",
                           "arrays_of_tables.toml", "dotted_keys.toml"}) {
    SCOPED_TRACE(name);
    std::string text = corpus(name);
    TomlDocument doc = parsed(text);
    ASSERT_TRUE(doc.set_root_value("model_provider", TomlItem::text("quillmoth_1")).has_value()) << doc.text();
    ASSERT_TRUE(doc.set_root_value("new_flag", TomlItem::flag(true)).has_value());
    EXPECT_EQ(doc.values()["model_provider"].value<std::string>(), "quillmoth_1");
    EXPECT_EQ(doc.values()["new_flag"].value<bool>(), true);
    // The two edits are undone on the parsed values: new_flag is erased, and model_provider is
    // erased or set back to its old value, depending on whether the original had it. What is left
    // must equal the original, so no other value moved or changed.
    toml::table rest = toml::parse(doc.text());
    rest.erase("new_flag");
    if (!toml::parse(text).contains("model_provider")) rest.erase("model_provider");
    else rest.insert_or_assign("model_provider", *toml::parse(text).get("model_provider"));
    EXPECT_EQ(rest, toml::parse(text));
    if (name == "crlf.toml") {
      EXPECT_NE(doc.text().find("new_flag = true\r\n"), std::string::npos);
    }
    // The mark must remain the first three bytes of the file, so a key inserted at the top has to
    // go in behind it.
    if (name == "bom.toml") { EXPECT_TRUE(doc.text().starts_with("\xEF\xBB\xBF")); }
  }
}

TEST(TomlEditRootKey, PlacementBeforeTheFirstHeaderAndRemovalOfMultiLineValues) {
  // The comment directly above the header belongs to the table, so the key goes in before it. "#
  // top" and its blank line stay first, then come the new key and a blank line, then the comment
  // and its header.
  TomlDocument doc = parsed("# top\n\n# about providers\n[model_providers.u]\nname = \"U\"\n");
  ASSERT_TRUE(doc.set_root_value("model", TomlItem::text("m")).has_value());
  EXPECT_EQ(doc.text(), "# top\n\nmodel = \"m\"\n\n# about providers\n[model_providers.u]\nname = \"U\"\n");

  std::string text = corpus("multiline_strings.toml");
  TomlDocument multi = parsed(text);
  // These values run over several lines, and removing a key has to take all of them; a leftover
  // line would break the parse or change the values.
  ASSERT_TRUE(multi.remove_root_key("notes").has_value());
  ASSERT_TRUE(multi.remove_root_key("raw").has_value());
  ASSERT_TRUE(multi.remove_root_key("absent").has_value());
  toml::table expected = toml::parse(text);
  expected.erase("notes");
  expected.erase("raw");
  EXPECT_EQ(multi.values(), expected);
  // With both keys gone the next one opens the file, so no blank line is left at the top.
  EXPECT_TRUE(multi.text().starts_with("tricky_end = "));
  // A key that is a table with a header is refused here; remove_table is the call for those.
  EXPECT_FALSE(multi.remove_root_key("model_providers").has_value());
}

// The nested table is added last, so its header follows the plain keys. In TOML a key written
// after a sub-table's header would belong to that sub-table. The "a b" member makes the writer
// quote a key.
TomlItem provider_table(std::string name, bool headers) {
  std::vector<TomlEntry> members = {
      {"name", TomlItem::text(std::move(name))},
      {"base_url", TomlItem::text("https://x.example/v1")},
      {"wire_api", TomlItem::text("responses")},
      {"requires_openai_auth", TomlItem::flag(false)},
      {"experimental_bearer_token", TomlItem::text("sk-1")},
  };
  if (headers) members.push_back({"http_headers", TomlItem::table({{"X-A", TomlItem::text("1")}, {"a b", TomlItem::text("2")}})});
  return TomlItem::table(std::move(members));
}

TEST(TomlEditPutTable, NewTableFollowsItsSiblingsWithMembersInOrder) {
  std::string text = corpus("comments_everywhere.toml");
  TomlDocument doc = parsed(text);
  ASSERT_TRUE(doc.put_table(Path{"model_providers", "quillmoth_x"}, provider_table("X \"q\"", true)).has_value());
  // Plain members come first in the order given, then a blank line and the nested table under a
  // header with its full path. The name X "q" has its quotation marks escaped in the text and
  // reads back unescaped below.
  std::string block =
      "[model_providers.quillmoth_x]\n"
      "name = \"X \\\"q\\\"\"\n"
      "base_url = \"https://x.example/v1\"\n"
      "wire_api = \"responses\"\n"
      "requires_openai_auth = false\n"
      "experimental_bearer_token = \"sk-1\"\n"
      "\n"
      "[model_providers.quillmoth_x.http_headers]\n"
      "X-A = \"1\"\n"
      "\"a b\" = \"2\"\n";
  std::size_t at = doc.text().find(block);
  ASSERT_NE(at, std::string::npos) << doc.text();
  // The block has to land after the last table of its own parent and before the next group of
  // tables, not at the end of the file.
  EXPECT_GT(at, doc.text().find("[model_providers.quillmoth_old]"));
  EXPECT_LT(at, doc.text().find("[mcp_servers.docs]"));
  EXPECT_EQ(doc.values()["model_providers"]["quillmoth_x"]["name"].value<std::string>(), "X \"q\"");
  // With the new table left out, the values equal the original's, so the insertion disturbed no
  // other entry.
  EXPECT_EQ(values_without(doc.text(), {"model_providers", "quillmoth_x"}), toml::parse(text));
}

TEST(TomlEditPutTable, ReplacingATableDropsItsOldSubTablesWhereverTheyStood) {
  std::string text = corpus("out_of_order.toml");
  TomlDocument doc = parsed(text);
  ASSERT_TRUE(doc.put_table(Path{"model_providers", "quillmoth_b"}, provider_table("B2", false)).has_value());
  // The old table opened the file, and its replacement takes that same place although its
  // sub-table stood elsewhere.
  EXPECT_TRUE(doc.text().starts_with("[model_providers.quillmoth_b]\nname = \"B2\"\n")) << doc.text();
  EXPECT_EQ(doc.text().find("X-Team"), std::string::npos);
  EXPECT_EQ(values_without(doc.text(), {"model_providers", "quillmoth_b"}),
            values_without(text, {"model_providers", "quillmoth_b"}));

  // A name with a dot is one quoted key, never two tables.
  ASSERT_TRUE(doc.put_table(Path{"mcp_servers", "a.b"},
                            TomlItem::table({{"command", TomlItem::text("new")},
                                             {"args", TomlItem::text_array({"-y", "p\\q"})},
                                             {"env", TomlItem::table({{"K", TomlItem::text("v")}})}}))
                  .has_value());
  // The table member env becomes a header of its own after the array, and the dotted name stays
  // one quoted part in both headers. The backslash in p\q is doubled in the text and single again
  // when read.
  EXPECT_NE(doc.text().find("[mcp_servers.\"a.b\"]\ncommand = \"new\"\nargs = [\"-y\", \"p\\\\q\"]\n\n"
                            "[mcp_servers.\"a.b\".env]\nK = \"v\"\n"),
            std::string::npos)
      << doc.text();
  EXPECT_EQ(doc.values()["mcp_servers"]["a.b"]["args"][1].value<std::string>(), "p\\q");
  EXPECT_EQ(doc.table_kind(Path{"mcp_servers", "a"}), TomlTableKind::absent);
}

// In the empty document the first header gets no blank line before it, and the second table is set
// off by one.
TEST(TomlEditPutTable, IntoAnEmptyOrCrlfDocument) {
  TomlDocument empty = parsed("");
  ASSERT_TRUE(empty.ensure_table(Path{"mcp_servers"}).has_value());
  ASSERT_TRUE(empty.put_table(Path{"mcp_servers", "s"}, TomlItem::table({{"url", TomlItem::text("u")}})).has_value());
  EXPECT_EQ(empty.text(), "[mcp_servers]\n\n[mcp_servers.s]\nurl = \"u\"\n");
  // Asking again for a table that is already standard succeeds.
  ASSERT_TRUE(empty.ensure_table(Path{"mcp_servers"}).has_value());

  TomlDocument crlf = parsed(corpus("crlf.toml"));
  ASSERT_TRUE(crlf.put_table(Path{"model_providers", "quillmoth_c"}, provider_table("C2", true)).has_value());
  std::string t = crlf.text();
  // Visits each line feed of the edited text, so lines written by the edit are held to CRLF as
  // well as the ones that were there before.
  for (std::size_t k = t.find('\n'); k != std::string::npos; k = t.find('\n', k + 1)) {
    ASSERT_EQ(t[k - 1], '\r') << "a bare line feed at " << k;
  }
  EXPECT_EQ(crlf.values()["model_providers"]["quillmoth_c"]["name"].value<std::string>(), "C2");
  EXPECT_EQ(crlf.values()["mcp_servers"]["s"]["args"][0].value<std::string>(), "a");
}

// The edits of a provider switch: managed tables out, the root key set, the new table in.
void switch_to(TomlDocument& doc, const std::optional<std::string>& key) {
  // sub_tables returns its own list, so removing tables inside the loop does not disturb the
  // iteration. Only standard tables with the managed prefix are taken; other providers stay. The
  // function returns void because the ASSERT macros leave it with a plain return.
  for (const auto& sub : doc.sub_tables(Path{"model_providers"})) {
    if (sub.key.starts_with("quillmoth_") && sub.kind == TomlTableKind::standard) {
      ASSERT_TRUE(doc.remove_table(Path{"model_providers", sub.key}).has_value());
    }
  }
  // No key means switching off: the managed tables are already gone, so only the root key remains
  // to be removed.
  if (!key) {
    ASSERT_TRUE(doc.remove_root_key("model_provider").has_value());
    return;
  }
  ASSERT_TRUE(doc.set_root_value("model_provider", TomlItem::text(*key)).has_value());
  ASSERT_TRUE(doc.put_table(Path{"model_providers", *key}, provider_table(*key, true)).has_value());
}

// The first switch also removes quillmoth_old, because it carries the managed prefix. The end
// result is therefore the sample without that block, not the sample itself.
TEST(TomlEditPutTable, SwitchingProvidersBackAndForthLeavesTheUsersFileAsItWas) {
  std::string text = corpus("comments_everywhere.toml");
  TomlDocument doc = parsed(text);
  switch_to(doc, "quillmoth_a");
  switch_to(doc, "quillmoth_b");
  auto subs = doc.sub_tables(Path{"model_providers"});
  // quillmoth_a was removed by the second switch, which leaves the user's local and the newest
  // managed table.
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].key, "local");
  EXPECT_EQ(subs[1].key, "quillmoth_b");
  EXPECT_EQ(doc.values()["model_provider"].value<std::string>(), "quillmoth_b");
  switch_to(doc, std::nullopt);
  std::string removed =
      "[model_providers.quillmoth_old]\nname = \"Old managed\"\nbase_url = \"https://old.example/v1\"\n";
  std::string expected = text;
  expected.erase(expected.find(removed), removed.size());
  // Byte equality means that the blank lines added with each inserted key and table must go again
  // when these are removed; otherwise the file would grow with every switch.
  EXPECT_EQ(doc.text(), expected);
}

TEST(TomlEditText, KeysAndStringsAreQuotedAndEscapedSoTheyReadBack) {
  for (std::string s : {std::string("plain"), std::string("a.b"), std::string("with space"), std::string(""),
                        std::string("q\"b\\s\n\t\r\b\f\x01\x7f"), std::string("中文 é")}) {
    std::string text = toml_key(s) + " = " + toml_basic_string(s) + "\n";
    auto t = toml::parse(text);
    ASSERT_TRUE(t.contains(s)) << text;
    EXPECT_EQ(t[s].value<std::string>(), s);
  }
  EXPECT_EQ(toml_key("quillmoth_1b4e28ba-2fa1"), "quillmoth_1b4e28ba-2fa1");
  EXPECT_EQ(toml_path(Path{"mcp_servers", "a.b"}), "mcp_servers.\"a.b\"");
}

TEST(TomlEditText, ParseErrorsCarryThePositionAndFailedEditsChangeNothing) {
  // The header on the second line is never closed. The test fixes the line but leaves the column
  // open.
  auto bad = TomlDocument::parse("model = \"x\"\n[broken\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("(line 2, column"), std::string::npos) << bad.error();

  // mcp_servers has no header here; only its sub-table implies it. It still counts as a table, so
  // setting a plain value under that name is refused and the text stays as it was.
  TomlDocument doc = parsed("[mcp_servers.s]\ncommand = \"x\"\n");
  EXPECT_FALSE(doc.set_root_value("mcp_servers", TomlItem::text("x")).has_value());
  EXPECT_EQ(doc.text(), "[mcp_servers.s]\ncommand = \"x\"\n");
}

TEST(TomlEditText, SubTablesAreListedInFileOrderWithTheirKinds) {
  TomlDocument doc = parsed(corpus("out_of_order.toml"));
  // Sorted order would put "a.b" before "alpha", since a dot sorts before letters, so this list
  // can only come from positions in the file.
  EXPECT_EQ(toml_keys_in_file_order(*doc.values()["mcp_servers"].as_table()),
            (std::vector<std::string>{"alpha", "a.b", "beta"}));
  TomlDocument dotted = parsed(corpus("dotted_keys.toml"));
  auto subs = dotted.sub_tables(Path{"mcp_servers"});
  ASSERT_EQ(subs.size(), 2u);
  // "inline" before "dotted" is again file order and not alphabetical order.
  EXPECT_EQ(subs[0].key, "inline");
  EXPECT_EQ(subs[0].kind, TomlTableKind::inline_table);
  EXPECT_EQ(subs[1].key, "dotted");
  EXPECT_EQ(subs[1].kind, TomlTableKind::dotted);
  auto providers = doc.sub_tables(Path{"model_providers"});
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0].key, "quillmoth_b");
  EXPECT_EQ(providers[1].key, "user");
  EXPECT_EQ(providers[1].kind, TomlTableKind::standard);
  // A path that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(doc.sub_tables(Path{"nothing"}).empty());
}

}  // namespace
}  // namespace quillmoth::workbench

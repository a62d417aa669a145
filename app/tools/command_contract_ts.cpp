// Writes the front end's typed contract (web/src/contract.generated.ts) from the command
// and event tables, or checks that a committed copy is exactly what the tables give.
//
//   qm_command_contract                 print the TypeScript text
//   qm_command_contract --write FILE    write it to FILE
//   qm_command_contract --check FILE    exit 1 (saying why) when FILE differs from it
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command_table.h"
#include "ipc/event_table.h"
#include "ipc/reply_shapes.h"
#include "base/util/result.h"

namespace {

using quillmoth::Result;
using quillmoth::fail;

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + sep.size();
  }
}

bool is_record_name(std::string_view s) {
  if (s.empty() || !std::isupper(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_word(std::string_view s) {
  return s.size() >= 2 && s.front() == '\'' && s.back() == '\'' && s.substr(1, s.size() - 2).find('\'') == std::string_view::npos;
}

// One alternative of the reply notation, in TypeScript.
Result<std::string> reply_part(std::string_view part) {
  std::string_view base = part;
  bool list = base.ends_with("[]");
  bool map = base.ends_with("{}");
  if (list || map) base.remove_suffix(2);
  std::string ts;
  if (base == "null" && !list && !map) ts = "null";
  else if (base == "never" && !list && !map) ts = "never";
  else if (base == "text") ts = "string";
  else if (base == "bool") ts = "boolean";
  else if (base == "number") ts = "number";
  else if (is_word(base)) ts = std::string(base);
  // Every record the back end sends is described, and declared in this file.
  else if (quillmoth::find_reply_shape(base)) ts = std::string(base);
  else if (is_record_name(base)) return fail("\"" + std::string(base) + "\" is not a described reply shape");
  else return fail("unknown reply form \"" + std::string(part) + "\"");
  if (map) return "Record<string, " + ts + ">";
  return list ? ts + "[]" : ts;
}

// A whole reply form (alternatives joined by " | ") in TypeScript; `owner` names it in
// a failure.
Result<std::string> form_type(std::string_view form, std::string_view owner) {
  std::string out;
  for (std::string_view part : split(form, " | ")) {
    auto ts = reply_part(part);
    if (!ts) return fail(ts.error().with_context(std::string(owner) + ": "));
    out += (out.empty() ? "" : " | ") + *ts;
  }
  if (out.empty()) return fail(std::string(owner) + ": no reply form");
  return out;
}

Result<std::string> reply_type(const quillmoth::CommandSpec& c) { return form_type(c.reply, c.name); }

// A record key as TypeScript writes it: quoted unless it is a plain name.
std::string ts_key(std::string_view key) {
  bool plain = !key.empty() && !std::isdigit(static_cast<unsigned char>(key.front()));
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') plain = false;
  return plain ? std::string(key) : "'" + std::string(key) + "'";
}

// The described reply records as TypeScript interfaces, keys in the order they are
// written, and the named forms as type aliases.
Result<std::string> shape_interfaces() {
  std::string out;
  for (const auto& shape : quillmoth::reply_shapes()) {
    out += "// " + std::string(shape.about) + "\n";
    if (!shape.form.empty()) {
      auto ts = form_type(shape.form, shape.name);
      if (!ts) return fail(ts.error());
      out += "export type " + std::string(shape.name) + " = " + *ts + ";\n\n";
      continue;
    }
    out += "export interface " + std::string(shape.name) + " {\n";
    for (const auto& f : shape.fields) {
      std::string_view key = f.key;
      bool optional = key.ends_with("?");
      if (optional) key.remove_suffix(1);
      auto ts = form_type(f.form, std::string(shape.name) + "." + std::string(key));
      if (!ts) return fail(ts.error());
      out += "  " + ts_key(key) + (optional ? "?: " : ": ") + *ts + ";\n";
    }
    out += "}\n\n";
  }
  return out;
}

// The payload keys of one command as a TypeScript object type; injected parameters
// ("[app]", "[window]", ...) are filled in by the back end and not sent. A record the page
// sends is declared by the page itself: it is named here as a member of the type
// parameter R, and its name is added to `sent`.
Result<std::string> args_type(const quillmoth::CommandSpec& c, std::set<std::string>& sent) {
  std::string fields;
  bool record_used = false;
  for (std::string_view p : split(c.params, ", ")) {
    if (p.starts_with("[")) continue;
    size_t colon = p.find(':');
    if (colon == std::string_view::npos) return fail(std::string(c.name) + ": parameter without kind: " + std::string(p));
    std::string_view key = p.substr(0, colon), kind = p.substr(colon + 1);
    bool optional = kind.ends_with("?");
    if (optional) kind.remove_suffix(1);
    std::string ts;
    if (kind == "text") ts = "string";
    else if (kind == "number" || kind == "u64") ts = "number";
    else if (kind == "bool") ts = "boolean";
    else if (kind == "texts") ts = "string[]";
    else if (kind == "bytes") ts = "number[]";
    else if (kind == "record") {
      if (!is_record_name(c.record)) return fail(std::string(c.name) + ": record parameter without a record name");
      ts = "R['" + std::string(c.record) + "']";
      sent.insert(std::string(c.record));
      record_used = true;
    } else {
      return fail(std::string(c.name) + ": unknown parameter kind " + std::string(kind));
    }
    // An optional key may be left out or sent as null; both read as "none".
    fields += " " + std::string(key) + (optional ? "?: " + ts + " | null;" : ": " + ts + ";");
  }
  if (!c.record.empty() && !record_used) return fail(std::string(c.name) + ": record name without a record parameter");
  if (fields.empty()) return std::string("NoArgs");
  return "{" + fields + " }";
}

// The words of every failure kind, as a TypeScript union.
std::string error_kind_union() {
  std::string out;
  for (quillmoth::ErrorKind k : quillmoth::kErrorKinds) {
    out += (out.empty() ? "'" : " | '") + std::string(quillmoth::error_kind_word(k)) + "'";
  }
  return out;
}

Result<std::string> render() {
  auto shapes = shape_interfaces();
  if (!shapes) return fail(shapes.error());
  std::ostringstream args, replies;
  std::set<std::string> sent;
  for (const auto& c : quillmoth::command_table()) {
    auto a = args_type(c, sent);
    if (!a) return fail(a.error());
    auto r = reply_type(c);
    if (!r) return fail(r.error());
    args << "  " << c.name << ": " << *a << ";\n";
    replies << "  " << c.name << ": " << *r << ";\n";
  }
  std::ostringstream events;
  for (const auto& e : quillmoth::events::kEventSpecs) {
    auto p = form_type(e.payload, e.name);
    if (!p) return fail(p.error());
    events << "  '" << e.name << "': " << *p << ";\n";
  }
  std::string sent_names;
  for (const auto& name : sent) sent_names += (sent_names.empty() ? "'" : " | '") + name + "'";
  if (sent_names.empty()) sent_names = "never";
  std::ostringstream out;
  out << "// Generated from the back end's command table (app/src/ipc/command_table.cpp) by\n"
         "// app/tools/command_contract_ts.cpp: do not edit. After changing the table, run\n"
         "// `cmake --build <build folder> --target update_command_contract`.\n"
         "\n"
         "// A command without payload keys.\n"
         "export type NoArgs = Record<string, never>;\n\n"
         "// The kinds of a failed command (app/src/base/util/result.h), as a failure carries them\n"
         "// beside its text: a view decides by the kind and shows the text.\n"
         "export type ErrorKind = "
      << error_kind_union()
      << ";\n\n"
         "// The reply records the back end describes (app/src/ipc/reply_shapes_*.cpp).\n"
      << *shapes
      << "// The records the page sends, which the page declares (src/types.ts) and hands to\n"
         "// CommandArgsWith: this file takes nothing from the page.\n"
         "export type SentRecordName = "
      << sent_names
      << ";\n\n"
         "// The payload keys of every command, R giving the page's sent records; the back end fills\n"
         "// in its own parameters.\n"
         "export interface CommandArgsWith<R extends Record<SentRecordName, unknown>> {\n"
      << args.str()
      << "}\n\n"
         "// The value each command replies with; a failure rejects with its kind and text instead.\n"
         "export interface CommandReplies {\n"
      << replies.str()
      << "}\n\n"
         "export type CommandName = keyof CommandArgsWith<Record<SentRecordName, unknown>>;\n\n"
         "// The events the back end pushes (app/src/ipc/event_table.h) and each one's payload.\n"
         "export interface EventPayloads {\n"
      << events.str()
      << "}\n\n"
         "export type EventName = keyof EventPayloads;\n";
  return out.str();
}

std::string read_file(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  auto text = render();
  if (!text) {
    std::cerr << "command table: " << text.error() << "\n";
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cout << *text;
    return 0;
  }
  if (args.size() == 2 && args[0] == "--write") {
    std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
    out << *text;
    if (!out.flush()) {
      std::cerr << "cannot write " << args[1] << "\n";
      return 2;
    }
    return 0;
  }
  if (args.size() == 2 && args[0] == "--check") {
    bool ok = false;
    std::string committed = read_file(args[1], ok);
    if (ok && committed == *text) return 0;
    std::cerr << args[1] << (ok ? " is not the contract of the command table" : " is missing")
              << "; run `cmake --build <build folder> --target update_command_contract` and commit it\n";
    return 1;
  }
  std::cerr << "usage: qm_command_contract [--write FILE | --check FILE]\n";
  return 2;
}

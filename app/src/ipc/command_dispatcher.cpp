/*
 * Answers a page's command request by finding the entry with exactly that name, running its body
 * and passing the outcome to the request's responder. The body, built by make_body in the header,
 * reads the arguments in order through lookup and the typed readers, and the first one that fails
 * keeps the command function from running. A synchronous entry has replied by the time dispatch
 * returns. An asynchronous one reads its arguments, runs and replies inside a pool task, so the
 * application handle and the states must outlive queued tasks. The entries sit in one map without
 * a lock, so registration must not overlap with dispatch.
 */
#include "ipc/command_dispatcher.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>

#include "base/util/error_json.h"
#include "base/util/json_types.h"
#include "base/util/log.h"

namespace quillmoth {
namespace args {

std::string invalid_args(const ArgumentItem& item, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", item.key, item.command, reason);
}

Error invalid_args(const ArgumentItem& item, const Error& cause) {
  return cause.with_context(fmt::format("invalid args `{}` for command `{}`: ", item.key, item.command));
}

// The reason repeats the command and key that the invalid_args prefix already names, and the tests
// compare the whole text.
std::string missing_key(const ArgumentItem& item) {
  return invalid_args(item, fmt::format("command {} missing required key {}", item.command, item.key));
}

// The pointer returned aims into the request's own payload, so it is valid only while that request
// lives unchanged.
Result<const OrderedJson*> lookup(const ArgumentItem& item) {
  if (std::holds_alternative<std::vector<uint8_t>>(item.request.payload)) {
    return fail(invalid_args(item, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                               item.command, item.key)));
  }
  const OrderedJson& payload = std::get<OrderedJson>(item.request.payload);
  // JSON that is not an object, such as an array, counts as having no keys: a required argument
  // then fails as missing and an optional one reads as none.
  if (!payload.is_object()) return static_cast<const OrderedJson*>(nullptr);
  auto it = payload.find(item.key);
  if (it == payload.end()) return static_cast<const OrderedJson*>(nullptr);
  return &*it;
}

std::string type_mismatch(const OrderedJson& v, const char* expected) {
  std::string actual;
  switch (v.type()) {
    case OrderedJson::value_t::null: actual = "null"; break;
    case OrderedJson::value_t::boolean: actual = fmt::format("boolean `{}`", v.get<bool>()); break;
    case OrderedJson::value_t::number_integer: actual = fmt::format("integer `{}`", v.get<int64_t>()); break;
    case OrderedJson::value_t::number_unsigned: actual = fmt::format("integer `{}`", v.get<uint64_t>()); break;
    case OrderedJson::value_t::number_float: actual = fmt::format("floating point `{}`", v.get<double>()); break;
    case OrderedJson::value_t::string: actual = fmt::format("string {}", v.dump()); break;
    case OrderedJson::value_t::array: actual = "sequence"; break;
    case OrderedJson::value_t::object: actual = "map"; break;
    default: actual = "value"; break;
  }
  return fmt::format("invalid type: {}, expected {}", actual, expected);
}

Result<std::string> read_text(const ArgumentItem& item, const OrderedJson& v) {
  if (!v.is_string()) return fail(invalid_args(item, type_mismatch(v, "a string")));
  return v.get<std::string>();
}

Result<double> read_number(const ArgumentItem& item, const OrderedJson& v) {
  if (!v.is_number()) return fail(invalid_args(item, type_mismatch(v, "f64")));
  return v.get<double>();
}

Result<bool> read_bool(const ArgumentItem& item, const OrderedJson& v) {
  if (!v.is_boolean()) return fail(invalid_args(item, type_mismatch(v, "a boolean")));
  return v.get<bool>();
}

Result<uint64_t> read_unsigned(const ArgumentItem& item, const OrderedJson& v) {
  // This test comes first because is_number_integer is also true for unsigned values, and one
  // above the int64 maximum would turn negative in the branch below.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return fail(invalid_args(item, fmt::format("invalid value: integer `{}`, expected u64", i)));
  }
  return fail(invalid_args(item, type_mismatch(v, "u64")));
}

Result<std::vector<std::string>> read_text_list(const ArgumentItem& item, const OrderedJson& v) {
  if (!v.is_array()) return fail(invalid_args(item, type_mismatch(v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return fail(invalid_args(item, type_mismatch(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::vector<uint8_t>> read_bytes(const ArgumentItem& item, const OrderedJson& v) {
  if (!v.is_array()) return fail(invalid_args(item, type_mismatch(v, "a sequence")));
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_number_unsigned() || e.is_number_integer()) {
      // The cap comes before the cast because a huge unsigned value would wrap:
      // 18446744073709551615 would become -1. Capped, it is 1048576, still outside 0 to 255, and
      // that is the number the error text shows.
      int64_t i = e.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(e.get<uint64_t>(), 1u << 20))
                                         : e.get<int64_t>();
      if (i < 0 || i > 255) {
        return fail(invalid_args(item, fmt::format("invalid value: integer `{}`, expected u8", i)));
      }
      out.push_back(static_cast<uint8_t>(i));
    } else {
      return fail(invalid_args(item, type_mismatch(e, "u8")));
    }
  }
  return out;
}

}  // namespace args

std::string command_not_found_text(const std::string& name) { return fmt::format("Command {} not found", name); }

void CommandDispatcher::add(std::string name, bool async, Body body) {
  // Registering a name again replaces the earlier entry.
  commands_[std::move(name)] = Entry{async, std::move(body)};
}

bool CommandDispatcher::has(const std::string& name) const { return commands_.count(name) != 0; }

namespace {

void reply(const InvokeRequest& req, Result<OrderedJson> result) {
  if (!req.respond) return;
  if (result) req.respond(true, std::move(*result));
  else req.respond(false, error_json(result.error()));
}

// A command that throws is a fault of ours; the page still gets one reply.
Result<OrderedJson> run_guarded(const std::function<Result<OrderedJson>()>& body, const std::string& name) {
  // Argument reading happens inside the body too, so an exception there is also turned into a
  // failure. The responder is called outside this guard, so an exception from it cannot lead to a
  // second reply.
  try {
    return body();
  } catch (const std::exception& e) {
    log::error("command_dispatcher", "command failed unexpectedly", {{"command", name}, {"error", e.what()}});
    return fail("内部错误：" + std::string(e.what()));
  }
}

}  // namespace

bool CommandDispatcher::dispatch(InvokeRequest&& request) {
  auto it = commands_.find(request.command);
  // Nothing has been moved out of the request yet, so the caller can still use its responder to
  // say that the command was not found.
  if (it == commands_.end()) return false;
  const Entry& entry = it->second;
  const std::string& name = it->first;
  if (!entry.async) {
    reply(request, run_guarded([&] { return entry.body(request, app_, states_, name); }, name));
    return true;
  }
  // The readers hold references into the request, so the task shares ownership of it and keeps it
  // alive until the reply is sent.
  auto shared = std::make_shared<InvokeRequest>(std::move(request));
  // The task takes copies of the body and the name, and so does not touch the command map after
  // dispatch returns.
  Body body = entry.body;
  pool_.post([shared, body = std::move(body), name, app = app_, states = &states_] {
    reply(*shared, run_guarded([&] { return body(*shared, app, *states, name); }, name));
  });
  return true;
}

}  // namespace quillmoth

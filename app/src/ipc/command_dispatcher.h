// The road from a front-end command request to its one reply: match the name exactly,
// read each argument by its key and kind, run the command on the calling thread or on
// the task pool, and reply with its JSON value or its error as {"kind", "text"}.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/util/json_types.h"
#include "base/state_slot.h"
#include "base/task_pool.h"
#include "base/util/result.h"

namespace quillmoth {

// The application handle that commands receive: the services the run sequence built.
// Its members are defined by the start-up code; commands see it by reference.
class AppHandle;
// The registered shared states (seams/shared_states.h); a command that asks for one
// names its member there.
struct SharedStates;

// One request from a page. The responder may be called from any thread and at most once;
// the shell carries the reply back to the page's main-thread web view.
struct InvokeRequest {
  std::string command;
  // The front end sends a JSON object of named arguments; a raw byte body is possible too.
  std::variant<OrderedJson, std::vector<uint8_t>> payload = OrderedJson::object();
  std::string window;  // the calling window's label, from the shell's own registry
  // A success gives the value; a failure gives error_json(error), {"kind", "text"}.
  std::function<void(bool ok, OrderedJson value)> respond;
};

// What every argument reader receives.
struct ArgumentItem {
  const std::string& command;
  const char* key;
  const InvokeRequest& request;
  AppHandle* app;
  const SharedStates& states;
};

namespace args {

// "invalid args `key` for command `name`: reason"
std::string invalid_args(const ArgumentItem& item, const std::string& reason);
// The same around a failure, of its kind.
Error invalid_args(const ArgumentItem& item, const Error& cause);
// The value behind a payload key (a JSON null included); none when the key is absent. An
// error when the payload is raw bytes.
Result<const OrderedJson*> lookup(const ArgumentItem& item);
// "invalid type: null, expected a string" and the like.
std::string type_mismatch(const OrderedJson& value, const char* expected);

Result<std::string> read_text(const ArgumentItem& item, const OrderedJson& v);
Result<double> read_number(const ArgumentItem& item, const OrderedJson& v);
Result<bool> read_bool(const ArgumentItem& item, const OrderedJson& v);
Result<uint64_t> read_unsigned(const ArgumentItem& item, const OrderedJson& v);
Result<std::vector<std::string>> read_text_list(const ArgumentItem& item, const OrderedJson& v);
Result<std::vector<uint8_t>> read_bytes(const ArgumentItem& item, const OrderedJson& v);

template <class T>
Result<T> read_value(const ArgumentItem& item, const OrderedJson& v) {
  if constexpr (std::is_same_v<T, std::string>) return read_text(item, v);
  else if constexpr (std::is_same_v<T, double>) return read_number(item, v);
  else if constexpr (std::is_same_v<T, bool>) return read_bool(item, v);
  else if constexpr (std::is_same_v<T, uint64_t>) return read_unsigned(item, v);
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return read_text_list(item, v);
  else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return read_bytes(item, v);
  else static_assert(sizeof(T) == 0, "unsupported argument kind");
}

std::string missing_key(const ArgumentItem& item);

// A required payload key: text, number, boolean, list of texts or byte array.
template <class T>
struct Required {
  using value_type = T;
  const char* key;
  Result<T> read(const ArgumentItem& item) const {
    auto v = lookup(item);
    if (!v) return fail(v.error());
    if (!*v) return fail(missing_key(item));
    return read_value<T>(item, **v);
  }
};

// An optional payload key: absent and null both give none.
template <class T>
struct Optional {
  using value_type = std::optional<T>;
  const char* key;
  Result<std::optional<T>> read(const ArgumentItem& item) const {
    auto v = lookup(item);
    if (!v) return fail(v.error());
    if (!*v || (*v)->is_null()) return std::optional<T>();
    auto r = read_value<T>(item, **v);
    if (!r) return fail(r.error());
    return std::optional<T>(std::move(*r));
  }
};

// A required record read by its own rules; the reader's error is the reason.
template <class T>
struct Record {
  using value_type = T;
  const char* key;
  std::function<Result<T>(const OrderedJson&)> reader;
  Result<T> read(const ArgumentItem& item) const {
    auto v = lookup(item);
    if (!v) return fail(v.error());
    if (!*v) return fail(missing_key(item));
    auto r = reader(**v);
    if (!r) return fail(invalid_args(item, r.error()));
    return r;
  }
};

// Injected: the application handle.
struct App {
  using value_type = std::reference_wrapper<AppHandle>;
  const char* key = "app";
  Result<value_type> read(const ArgumentItem& item) const { return std::ref(*item.app); }
};

// Injected: the calling window's label.
struct Window {
  using value_type = std::string;
  const char* key = "window";
  Result<std::string> read(const ArgumentItem& item) const { return item.request.window; }
};

// Injected: a registered shared state, named by its member of SharedStates, e.g.
// State<UsageStatus>{"state", &SharedStates::usage_status}.
template <class S>
struct State {
  using value_type = std::shared_ptr<S>;
  const char* key = "state";
  StateSlot<S> SharedStates::*slot = nullptr;
  Result<value_type> read(const ArgumentItem& item) const {
    auto s = slot ? (item.states.*slot).get() : nullptr;
    if (!s) {
      return fail("state not managed for field `" + std::string(key) + "` on command `" + item.command +
                  "`. You must call `.manage()` before using this command");
    }
    return s;
  }
};

}  // namespace args

// Turns a command function's result into the reply: nothing → null, a value → its JSON
// form, an error → its text.
template <class R>
Result<OrderedJson> to_reply(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Status>) {
    if (!r) return fail(r.error());
    return OrderedJson(nullptr);
  } else if constexpr (requires { typename T::value_type; typename T::error_type; }) {
    if (!r) return fail(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) return OrderedJson(nullptr);
    else return OrderedJson(std::move(*r));
  } else {
    return OrderedJson(std::forward<R>(r));
  }
}

class CommandDispatcher {
 public:
  // `app` is the handle injected into commands that ask for it; `pool` runs async ones.
  CommandDispatcher(AppHandle* app, SharedStates& states, TaskPool& pool)
      : app_(app), states_(states), pool_(pool) {}

  // Registers a command that runs on the calling thread. `fn` receives the parameters'
  // values in the order given; it returns nothing, a value, Status or Result<T>.
  template <class F, class... P>
  void add_sync(std::string name, F fn, P... params) {
    add(std::move(name), false, make_body(std::move(fn), std::move(params)...));
  }
  // Registers a command that runs as a task on the pool.
  template <class F, class... P>
  void add_async(std::string name, F fn, P... params) {
    add(std::move(name), true, make_body(std::move(fn), std::move(params)...));
  }

  // True when a command of that exact name is registered.
  bool has(const std::string& name) const;
  size_t size() const { return commands_.size(); }

  // Handles one request. True when the name is recognised (the reply is sent now or by
  // the started task); false when it is not, and the caller answers with
  // `command_not_found_text`.
  bool dispatch(InvokeRequest&& request);

 private:
  using Body = std::function<Result<OrderedJson>(const InvokeRequest&, AppHandle*, const SharedStates&,
                                          const std::string&)>;
  struct Entry {
    bool async;
    Body body;
  };

  void add(std::string name, bool async, Body body);

  template <class F, class... P>
  static Body make_body(F fn, P... params) {
    return [fn = std::move(fn), params = std::make_tuple(std::move(params)...)](
               const InvokeRequest& req, AppHandle* app, const SharedStates& states,
               const std::string& name) -> Result<OrderedJson> {
      std::tuple<std::optional<typename P::value_type>...> values;
      std::string error;
      bool ok = read_all(values, params, req, app, states, name, error, std::index_sequence_for<P...>{});
      if (!ok) return fail(error);
      return std::apply(
          [&](auto&... v) -> Result<OrderedJson> {
            if constexpr (std::is_void_v<decltype(fn(std::move(*v)...))>) {
              fn(std::move(*v)...);
              return OrderedJson(nullptr);
            } else {
              return to_reply(fn(std::move(*v)...));
            }
          },
          values);
    };
  }

  template <class Values, class Params, size_t... I>
  static bool read_all(Values& values, const Params& params, const InvokeRequest& req, AppHandle* app,
                       const SharedStates& states, const std::string& name, std::string& error,
                       std::index_sequence<I...>) {
    (void)app;  // unused when the command takes no parameters
    // Left to right; the first parameter that fails ends the call.
    return (read_one(std::get<I>(values), std::get<I>(params), req, app, states, name, error) && ...);
  }

  template <class V, class P>
  static bool read_one(std::optional<V>& out, const P& param, const InvokeRequest& req, AppHandle* app,
                       const SharedStates& states, const std::string& name, std::string& error) {
    ArgumentItem item{name, param.key, req, app, states};
    auto r = param.read(item);
    if (!r) {
      error = r.error().text();
      return false;
    }
    out.emplace(std::move(*r));
    return true;
  }

  AppHandle* app_;
  SharedStates& states_;
  TaskPool& pool_;
  std::unordered_map<std::string, Entry> commands_;
};

// "Command {name} not found"
std::string command_not_found_text(const std::string& name);

}  // namespace quillmoth

// The contract between the front end and the back end as data: every command name the
// front end may invoke, its parameters in reading order, its reply's form, the subsystem
// that serves it, and, for the few that must run on the main thread, why.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ipc/command_dispatcher.h"
#include "ipc/subsystem_id.h"
#include "base/util/log.h"

namespace quillmoth {

// Where a command runs: on the task pool (the default, so that a command cannot hold up
// the windows), or on the main thread inside the call, for the few that touch GTK.
enum class CommandMode { pool, main_thread };

struct CommandSpec {
  std::string_view name;
  // Parameters in reading order, ", "-separated: injected ones as "[key]" ("[app]",
  // "[window]", "[state]", ...), payload keys as "key:kind" with kind one of text, number,
  // bool, texts, bytes, record, and a trailing "?" for the optional kinds (u64? is the
  // optional unsigned integer).
  std::string_view params;
  // The subsystem whose registration point registers the body.
  SubsystemId subsystem;
  // The reply's JSON form: "null", "never" (no reply at all), "text", "bool", "number", a
  // record name of the contract, a "[]" suffix for a list, alternatives joined by " | ".
  std::string_view reply;
  // The record name of the command's one "record" parameter; empty when it has none.
  std::string_view record = {};
  // Filled from the table's list of main-thread commands, each with why it must run there.
  CommandMode mode = CommandMode::pool;
  std::string_view main_thread_reason = {};
};

// Every command, in the order of the contract.
std::span<const CommandSpec> command_table();

// The row of an exact name; none for any other text.
const CommandSpec* find_command_spec(std::string_view name);

// The signature text of one parameter reader, in the table's notation.
template <class P>
std::string param_signature(const P& p);

namespace detail {
template <class T> struct is_required : std::false_type {};
template <class T> struct is_required<args::Required<T>> : std::true_type { using type = T; };
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<args::Optional<T>> : std::true_type { using type = T; };
template <class T> struct is_record : std::false_type {};
template <class T> struct is_record<args::Record<T>> : std::true_type {};
template <class T> struct is_state : std::false_type {};
template <class T> struct is_state<args::State<T>> : std::true_type {};

template <class T>
constexpr std::string_view kind_word() {
  if constexpr (std::is_same_v<T, std::string>) return "text";
  else if constexpr (std::is_same_v<T, double>) return "number";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "texts";
  else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return "bytes";
  else static_assert(sizeof(T) == 0, "unknown argument kind");
}
}  // namespace detail

template <class P>
std::string param_signature(const P& p) {
  if constexpr (std::is_same_v<P, args::App> || std::is_same_v<P, args::Window> || detail::is_state<P>::value) {
    return "[" + std::string(p.key) + "]";
  } else if constexpr (detail::is_record<P>::value) {
    return std::string(p.key) + ":record";
  } else if constexpr (detail::is_required<P>::value) {
    return std::string(p.key) + ":" + std::string(detail::kind_word<typename detail::is_required<P>::type>());
  } else if constexpr (detail::is_optional<P>::value) {
    return std::string(p.key) + ":" + std::string(detail::kind_word<typename detail::is_optional<P>::type>()) + "?";
  } else {
    static_assert(sizeof(P) == 0, "unknown parameter reader");
  }
}

// The one registration point through which each subsystem registers its command bodies.
// A body is accepted only for a name of the table, with the table's parameter list; its
// mode comes from the table. Anything else is refused, logged and kept as a problem, so
// a test can show that the registrations match the contract. While a subsystem registers
// (`registering`), a body for a row that names another subsystem is refused too, so the
// table's owner column cannot drift from the code that serves the command.
class CommandRegistry {
 public:
  explicit CommandRegistry(CommandDispatcher& dispatcher) : dispatcher_(dispatcher) {}

  // The subsystem whose bodies the following calls of add register; none: any owner.
  void registering(std::optional<SubsystemId> owner) { owner_ = owner; }

  template <class F, class... P>
  bool add(std::string_view name, F fn, P... params) {
    const CommandSpec* spec = find_command_spec(name);
    if (!spec) return refuse(name, "not in the command table");
    std::string signature;
    ((signature += (signature.empty() ? "" : ", ") + param_signature(params)), ...);
    if (signature != spec->params) return refuse(name, "parameters " + signature + " differ from " + std::string(spec->params));
    if (owner_ && *owner_ != spec->subsystem)
      return refuse(name, "registered by subsystem " + std::string(subsystem_name(*owner_)) + ", the table names " +
                              std::string(subsystem_name(spec->subsystem)));
    if (dispatcher_.has(std::string(name))) return refuse(name, "registered twice");
    if (spec->mode == CommandMode::main_thread) dispatcher_.add_sync(std::string(name), std::move(fn), std::move(params)...);
    else dispatcher_.add_async(std::string(name), std::move(fn), std::move(params)...);
    return true;
  }

  const std::vector<std::string>& problems() const { return problems_; }
  CommandDispatcher& dispatcher() { return dispatcher_; }

 private:
  bool refuse(std::string_view name, const std::string& why);

  CommandDispatcher& dispatcher_;
  std::vector<std::string> problems_;
  std::optional<SubsystemId> owner_;
};

}  // namespace quillmoth

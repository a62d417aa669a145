/*
 * Turns a task id into something on the user's screen. open_task_target looks the task up, marks
 * it read, broadcasts, then tries routes from the most specific to the least, ending in
 * launch_agent_app. The small helpers turn each service hook into a bool, with an empty hook as
 * false, so a route is an || chain that stops at its first success. open_latest_task picks a task
 * and goes through the same path.
 */
#include "desktop/openers/task_opener.h"

#include <thread>

#include <fmt/format.h>

#include "tasks/task_codex_work.h"
#include "desktop/openers/link_rules.h"
#include "base/util/log.h"

namespace quillmoth::openers {

namespace {

constexpr std::string_view kTarget = "quillmoth_openers";
constexpr std::string_view kMarvisActivate = "marvis://client/windowActive?check_ai_starter=1&from_source=quillmoth";

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool open_scheme(OpenerServices& s, std::string_view link) {
  if (!is_openable_link(link)) {
    log::warn(kTarget, "link refused", {{"scheme", std::string(link.substr(0, link.find(':')))}});
    return false;
  }
  return s.open_default && s.open_default(link).has_value();
}
bool activate(OpenerServices& s, const std::string& exe, const std::string& title) {
  return s.windows && s.windows->activate_app_window(exe, title);
}
bool spawn(OpenerServices& s, const std::string& name, const std::vector<std::string>& args = {}) {
  return s.spawn && s.spawn(name, args);
}
bool terminal(OpenerServices& s, const std::string& tool, const std::vector<std::string>& args = {}) {
  return s.start_in_terminal && s.start_in_terminal(tool, args);
}
std::chrono::steady_clock::time_point now(OpenerServices& s) {
  return s.now ? s.now() : std::chrono::steady_clock::now();
}
void pause(OpenerServices& s, std::chrono::milliseconds d) {
  if (s.sleep) s.sleep(d);
  else std::this_thread::sleep_for(d);
}

// A valid id is tried with --resume in a terminal, as grok and as grok-cli. If none of them
// starts, or the id is unfit, the same three are tried without arguments.
void launch_grok(OpenerServices& s, const std::string& id) {
  if (is_resumable_grok_id(id)) {
    const std::vector<std::string> resume{"--resume", id};
    if (terminal(s, "grok", resume) || spawn(s, "grok", resume) || spawn(s, "grok-cli", resume)) return;
  }
  (void)(terminal(s, "grok") || spawn(s, "grok") || spawn(s, "grok-cli"));
}

OpenResult open_codex_work(OpenerServices& s, const TaskRecord& task) {
  const std::string hint = fmt::format("请在 Codex 的聊天搜索中选择「{}」", task.title);
  auto act = s.windows ? s.windows->activate_codex_desktop_window() : AgentWindows::Activation{};
  if (!act.activated) {
    // A missing hook becomes an error value here, so the failure text below has a reason to show.
    Status opened = is_openable_link("codex://launch") && s.open_default ? s.open_default("codex://launch")
                                                                         : Status(fail("no opener"));
    if (!opened) return OpenResult::failed(fmt::format("未能打开 Codex 桌面端。{}", opened.error()));
    const auto deadline = now(s) + s.codex_launch_wait;
    // The deadline is tested before each pause and the window looked for after it. With the
    // defaults of 6000 ms and 150 ms that is up to 40 polls when the calls themselves take no
    // time.
    while (!act.activated) {
      if (now(s) >= deadline) return OpenResult::failed(fmt::format("请切换到 Codex，按 Ctrl+K 搜索「{}」", task.title));
      pause(s, s.codex_poll);
      act = s.windows ? s.windows->activate_codex_desktop_window() : AgentWindows::Activation{};
    }
  }
  // Only a bare UUID can be asked about. A local id is 17 prefix characters plus 36, so 53, and
  // goes straight to the search shortcut.
  if (task.id.size() == 36 && act.pid != 0) {
    if (auto uuid = parse_uuid(task.id); uuid && s.codex_window_shows_thread &&
                                         s.codex_window_shows_thread(act.pid, *uuid))
      return OpenResult::done();
  }
  // Sending the shortcut only opens the search; the user still has to pick the title, hence a hint
  // and not done.
  if (s.windows && s.windows->send_codex_search_shortcut(act.pid)) return OpenResult::hint(hint);
  return OpenResult::failed(fmt::format("请在 Codex 中按 Ctrl+K 搜索「{}」", task.title));
}

}  // namespace

std::optional<std::string> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    // The four hyphen places of the 8-4-4-4-12 form; the other 32 characters must be hex digits.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? out[i] != '-' : !hex(out[i])) return std::nullopt;
    if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

bool is_codex_work_task(const TaskRecord& task, std::string_view chat_host) {
  if (task.source != TaskSource::codex) return false;
  // The prefix settles the matter: with a bad UUID after it the answer is no, whatever the link
  // says.
  if (task.id.starts_with(kCodexWorkLocalPrefix))
    return parse_uuid(std::string_view(task.id).substr(kCodexWorkLocalPrefix.size())).has_value();
  if (!parse_uuid(task.id)) return false;
  if (!task.action || !task.action->deep_link) return false;
  // Compared byte for byte with the id as stored, so an upper-case id with a lower-case link does
  // not match.
  return *task.action->deep_link == fmt::format("https://{}/c/{}", chat_host, task.id);
}

bool is_resumable_grok_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool open_link(OpenerServices& s, std::string_view link) {
  // A web link that fails is not tried again through the default handler here.
  if (is_http_url(link)) return s.open_web && s.open_web(link);
  return open_scheme(s, link);
}

// The task's own link wins over a built one. Its result is ignored: the activation link follows
// either way, and the window and program steps run only if that link fails.
void open_marvis_task(OpenerServices& s, const TaskRecord& task) {
  std::optional<std::string> link;
  if (task.action && task.action->deep_link) link = task.action->deep_link;
  else if (s.marvis_deep_link) link = s.marvis_deep_link(task.id);
  if (link) (void)open_link(s, *link);
  if (open_scheme(s, kMarvisActivate)) return;
  if (activate(s, "Marvis.exe", "Marvis")) return;
  (void)(spawn(s, "Marvis") || spawn(s, "Marvis.exe"));
}

void launch_agent_app(OpenerServices& s, const TaskRecord& task) {
  switch (task.source) {
    case TaskSource::codex:
      (void)(open_scheme(s, "codex://") || spawn(s, "codex"));
      break;
    case TaskSource::cursor:
      (void)(activate(s, "Cursor.exe", "Cursor") || spawn(s, "cursor") || spawn(s, "Cursor") ||
             open_scheme(s, "cursor://"));
      break;
    case TaskSource::grok_cli: launch_grok(s, task.id); break;
    case TaskSource::gemini_cli:
      (void)(terminal(s, "gemini") || spawn(s, "gemini"));
      break;
    case TaskSource::workbuddy:
      (void)(activate(s, "WorkBuddy.exe", "WorkBuddy") || open_scheme(s, "workbuddy://"));
      break;
    case TaskSource::marvis: open_marvis_task(s, task); break;
    case TaskSource::dsh_desktop:
      // Not a chain like the others: without a window to bring forward, the link and the program
      // are both tried, whatever the link gives.
      if (!activate(s, "DSH Desktop.exe", "DSH Desktop")) {
        (void)open_scheme(s, "dsh-desktop://");
        (void)spawn(s, "DSH Desktop");
      }
      break;
    case TaskSource::zcode:
      (void)(activate(s, "ZCode.exe", "ZCode") || spawn(s, "ZCode"));
      break;
    case TaskSource::antigravity:
      (void)(activate(s, "Antigravity.exe", "Antigravity") || activate(s, "Antigravity IDE.exe", "Antigravity IDE") ||
             open_scheme(s, "antigravity://") || open_scheme(s, "antigravity-ide://") || spawn(s, "Antigravity") ||
             spawn(s, "agy"));
      break;
    case TaskSource::unknown: break;
  }
}

OpenResult open_task_target(OpenerServices& s, const std::string& task_id) {
  if (!s.get_task) return OpenResult::failed("任务缓存尚未初始化。");
  auto task = s.get_task(task_id);
  if (!task) return OpenResult::failed(task.error().text());
  // An id without a task ends here, before anything is marked or broadcast.
  if (!*task) return OpenResult::done();
  const TaskRecord& t = **task;
  // Read before anything opens, so it stays read when the opening fails.
  if (s.mark_read) s.mark_read(t.id);
  // Sent after mark_read, so that listeners who reload see the task as read.
  if (s.broadcast_tasks) s.broadcast_tasks();

  // Has to come before the link step, which would open the conversation's https link in a browser.
  if (is_codex_work_task(t, s.chat_web_host)) return open_codex_work(s, t);
  if (t.source == TaskSource::marvis) {
    open_marvis_task(s, t);
    return OpenResult::done();
  }
  // Cursor tasks skip their link and go straight to the app's window.
  if (t.source != TaskSource::cursor) {
    if (t.action && t.action->deep_link && open_link(s, *t.action->deep_link)) return OpenResult::done();
    if (t.source == TaskSource::codex) {
      if (auto uuid = parse_uuid(t.id); uuid && open_link(s, "codex://threads/" + *uuid)) return OpenResult::done();
    }
  }
  launch_agent_app(s, t);
  // Done even if nothing could be started, as launch_agent_app reports no result.
  return OpenResult::done();
}

Status open_latest_task(OpenerServices& s) {
  if (!s.recent_tasks) return fail("任务缓存尚未初始化。");
  auto tasks = s.recent_tasks();
  if (!tasks) return fail(tasks.error());
  for (const auto& t : *tasks) {
    // The first match in the order of recent_tasks wins. Opening clears only the unread mark, so a
    // task still waiting or failed is picked again next time.
    if (t.status == TaskStatus::waiting || t.status == TaskStatus::failed || t.unread) {
      auto r = open_task_target(s, t.id);
      if (r.kind == OpenResult::Kind::failed) return fail(r.text);
      return {};
    }
  }
  return {};
}

}  // namespace quillmoth::openers

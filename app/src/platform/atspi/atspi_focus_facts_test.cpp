/*
 * Checks the role and state mapping through the decision that uses it, and the reader's time bound
 * against buses that give no answer. The first test needs no bus: it feeds a table of roles,
 * states and process names to focus_facts_of and decide_editable. The second points the bus
 * address variables at a listening socket that never replies, at a missing path or at nothing, and
 * times focused_in. It changes the process environment, so it puts the session address back at the
 * end.
 */
#include "platform/atspi/atspi_focus_facts.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atspi/atspi-constants.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/atspi/atspi_focus.h"
#include "test_env.h"
#include "voice/paste_target.h"

namespace quillmoth::platform::atspi {
namespace {

using namespace std::chrono_literals;

// Builds the same layout states_of produces, state n at bit n; the constant is widened first so
// that states above 31 fit.
std::uint64_t bits(std::initializer_list<AtspiStateType> states) {
  std::uint64_t b = 0;
  for (auto s : states) b |= std::uint64_t(1) << s;
  return b;
}

// What the decision makes of each kind of focused accessible in an ordinary program.
TEST(AtspiFocusFacts, RolesAndStatesDecideWhetherTheFocusTakesText) {
  const auto on = bits({ATSPI_STATE_ENABLED, ATSPI_STATE_SENSITIVE, ATSPI_STATE_FOCUSED});
  const auto edit = on | bits({ATSPI_STATE_EDITABLE});
  struct Case {
    AtspiRole role;
    std::uint64_t states;
    const char* process;
    bool editable;
  } cases[] = {
      {ATSPI_ROLE_ENTRY, edit, "gedit", true},
      {ATSPI_ROLE_TEXT, edit, "gedit", true},
      {ATSPI_ROLE_PASSWORD_TEXT, edit, "firefox-esr", true},
      {ATSPI_ROLE_ENTRY, on, "gedit", false},                                        // not editable
      {ATSPI_ROLE_ENTRY, edit | bits({ATSPI_STATE_READ_ONLY}), "gedit", false},      // read-only
      {ATSPI_ROLE_ENTRY, bits({ATSPI_STATE_EDITABLE, ATSPI_STATE_FOCUSED}), "gedit", false},  // disabled
      {ATSPI_ROLE_DOCUMENT_WEB, edit, "firefox-esr", true},                          // contenteditable page
      {ATSPI_ROLE_DOCUMENT_WEB, on, "firefox-esr", false},                           // plain page
      {ATSPI_ROLE_PARAGRAPH, edit, "soffice.bin", true},                             // no control type, editable
      {ATSPI_ROLE_PUSH_BUTTON, on, "gedit", false},
      {ATSPI_ROLE_PUSH_BUTTON, on, "xterm", false},                                  // a button even in a terminal
      {ATSPI_ROLE_MENU_ITEM, on, "gedit", false},
      {ATSPI_ROLE_LABEL, on, "gedit", false},
      {ATSPI_ROLE_LABEL, on, "kitty", true},                                         // terminals take keys anyway
      {ATSPI_ROLE_TERMINAL, on, "gnome-terminal-server", true},                      // no EDITABLE from VTE
      {ATSPI_ROLE_TERMINAL, on | bits({ATSPI_STATE_READ_ONLY}), "some-viewer", false},
      {ATSPI_ROLE_COMBO_BOX, on, "gedit", false},
  };
  // The process name counts as well as the focus: a label with the same states is refused in gedit
  // and accepted in kitty.
  for (const auto& c : cases) {
    voice::EditabilityFacts facts;
    facts.process_name = c.process;
    facts.focus = focus_facts_of({static_cast<std::uint32_t>(c.role), c.states});
    EXPECT_EQ(voice::decide_editable(facts), c.editable) << "role " << c.role << " in " << c.process;
  }
}

// A bus that takes the connection and then says nothing must not hold up the caller.
TEST(AtspiFocusReader, ASilentOrMissingBusGivesNoAnswerWithinTheBudget) {
  const auto dir = quillmoth::testing::test_root() / "silent-bus";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bus").string();
  int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so the zeroed address keeps a terminating null after the copied path.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening without ever accepting is enough: the kernel completes the connect from the backlog,
  // and the client then waits for an authentication reply.
  ASSERT_EQ(::listen(server, 4), 0);

  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied, because changing the environment below may invalidate the pointer from getenv.
  const std::string kept = session ? session : "";
  struct Case {
    const char* a11y;     // AT_SPI_BUS_ADDRESS, or none
    const char* session;  // DBUS_SESSION_BUS_ADDRESS, or none
  } cases[] = {{nullptr, nullptr}, {"silent", nullptr}, {nullptr, "silent"}, {"unix:path=/nonexistent/bus", nullptr}};
  // No address ends at once, the silent accessibility bus stalls the connect itself, the silent
  // session bus stalls the address lookup before it, and the missing path fails to connect.
  for (const auto& c : cases) {
    const std::string silent = "unix:path=" + path;
    auto set = [&](const char* name, const char* value) {
      if (!value) ::unsetenv(name);
      else ::setenv(name, std::string(value) == "silent" ? silent.c_str() : value, 1);
    };
    set("AT_SPI_BUS_ADDRESS", c.a11y);
    set("DBUS_SESSION_BUS_ADDRESS", c.session);
    // A new reader for each case, so no connection is carried over.
    FocusReader reader(200ms);
    auto start = std::chrono::steady_clock::now();
    // Any non-zero pid would do; 0 returns before the bus is touched.
    EXPECT_FALSE(reader.focused_in(static_cast<std::uint32_t>(::getpid())));
    // The budget with room for a loaded machine; without one, D-Bus waits 25 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s)
        << (c.a11y ? c.a11y : "-") << " / " << (c.session ? c.session : "-");
  }
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  // An originally empty variable is treated like an unset one.
  if (kept.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else ::setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
  ::close(server);
}

}  // namespace
}  // namespace quillmoth::platform::atspi

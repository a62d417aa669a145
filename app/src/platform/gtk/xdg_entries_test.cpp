/*
 * Checks what the desktop-entry functions leave on disk by reading the files under the test's home
 * and config folders after each call. The cases go from quoting one Exec argument, through writing
 * and removing an autostart entry, to registering a scheme handler, which touches both an
 * application entry and mimeapps.list. Later steps of a case build on the files its earlier steps
 * left, so the order of the calls within a case matters.
 */
#include "platform/gtk/xdg_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_env.h"

namespace quillmoth::platform::gtk {
namespace {

TEST(XdgEntries, ExecArgumentsAreQuotedSoNoPathAddsArguments) {
  EXPECT_EQ(quote_exec_argument("/opt/q/quillmoth_ai"), "\"/opt/q/quillmoth_ai\"");
  // The dollar sign, the backtick and the double quote each get two backslashes because the value
  // is unescaped twice: the desktop file's string rule turns \\$ into \$, then the Exec quoting
  // rule turns that into a plain $. The percent sign is doubled instead, since a single one starts
  // a field code.
  EXPECT_EQ(quote_exec_argument("/a b/$HOME/`x`/100%/\"q\""),
            R"("/a b/\\$HOME/\\`x\\`/100%%/\\"q\\"")");
}

TEST(XdgEntries, AutostartEntryRoundTrip) {
  // No entry has been written yet: that reads as switched off, not as an error.
  EXPECT_EQ(autostart_entry_enabled("ai.quillmoth.app"), Result<bool>(false));
  ASSERT_TRUE(write_autostart_entry("ai.quillmoth.app", "Quillmoth", "/opt/q/quillmoth_ai", {}));
  auto path = testing::test_config_home() / "autostart" / "ai.quillmoth.app.desktop";
  std::string text = testing::read_file(path);
  // The newline in the searched text shows that the empty argument list adds nothing after the
  // quoted program.
  EXPECT_NE(text.find("Exec=\"/opt/q/quillmoth_ai\"\n"), std::string::npos) << text;
  EXPECT_EQ(autostart_entry_enabled("ai.quillmoth.app"), Result<bool>(true));
  // A user who switched it off in the desktop's settings keeps it off.
  testing::write_file(path, text + "Hidden=true\n");
  // The file still exists here, so false comes from its Hidden key and not from a missing entry.
  EXPECT_EQ(autostart_entry_enabled("ai.quillmoth.app"), Result<bool>(false));
  ASSERT_TRUE(remove_autostart_entry("ai.quillmoth.app"));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removing an entry that is already gone succeeds as well.
  EXPECT_TRUE(remove_autostart_entry("ai.quillmoth.app"));
}

TEST(XdgEntries, SchemeHandlerKeepsTheUsersOtherDefaults) {
  auto list = testing::test_config_home() / "mimeapps.list";
  // The list starts with a comment, another type's default and a second section; each must still
  // be found after the registration.
  testing::write_file(list, "# mine\n[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=gimp.desktop;\n");
  ASSERT_TRUE(register_scheme_handler("quillmoth-ai", "Quillmoth", "/opt/q/quillmoth_ai", {"quillmoth"}));
  std::string entry = testing::read_file(testing::test_home() / ".local/share/applications/quillmoth-ai.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/quillmoth;\n"), std::string::npos) << entry;
  // The %u stands outside the quotes with a single percent sign, so the desktop replaces it with
  // the opened link.
  EXPECT_NE(entry.find("Exec=\"/opt/q/quillmoth_ai\" %u\n"), std::string::npos) << entry;
  std::string after = testing::read_file(list);
  for (const char* kept : {"# mine", "text/html=firefox.desktop", "image/png=gimp.desktop;",
                           "x-scheme-handler/quillmoth=quillmoth-ai.desktop"})
    EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;

  // The next start finds both files as it would write them and leaves them be.
  auto entry_path = testing::test_home() / ".local/share/applications/quillmoth-ai.desktop";
  struct stat entry_before {}, list_before {}, entry_again {}, list_again {};
  ASSERT_EQ(::stat(entry_path.c_str(), &entry_before), 0);
  ASSERT_EQ(::stat(list.c_str(), &list_before), 0);
  ASSERT_TRUE(register_scheme_handler("quillmoth-ai", "Quillmoth", "/opt/q/quillmoth_ai", {"quillmoth"}));
  ASSERT_EQ(::stat(entry_path.c_str(), &entry_again), 0);
  ASSERT_EQ(::stat(list.c_str(), &list_again), 0);
  // Equal inode numbers show that neither file was replaced by a newly made one.
  EXPECT_EQ(entry_again.st_ino, entry_before.st_ino);
  EXPECT_EQ(list_again.st_ino, list_before.st_ino);
  // A program moved is written again.
  ASSERT_TRUE(register_scheme_handler("quillmoth-ai", "Quillmoth", "/opt/r/quillmoth_ai", {"quillmoth"}));
  EXPECT_NE(testing::read_file(entry_path).find("Exec=\"/opt/r/quillmoth_ai\" %u\n"), std::string::npos);
}

// Under the umask user private groups come with (002), the folders made for the entries
// are the user's alone; the entries stay readable for the desktop. An entry folder that
// others can write is not written into: anyone could replace the entry's Exec line.
TEST(XdgEntries, EntryFoldersAreMadePrivateAndAnOpenOneIsNotWritten) {
  // The umask belongs to the whole process, so both results are kept and it is put back before the
  // first ASSERT, which could leave the function early.
  const mode_t previous = ::umask(002);
  const std::filesystem::path local = testing::test_home() / ".local";
  const std::filesystem::path applications = local / "share" / "applications";
  const Status registered = register_scheme_handler("quillmoth-ai", "Quillmoth", "/opt/q/quillmoth_ai", {"quillmoth"});
  const Status autostart = write_autostart_entry("ai.quillmoth.app", "Quillmoth", "/opt/q/quillmoth_ai", {});
  ::umask(previous);
  ASSERT_TRUE(registered) << registered.error();
  ASSERT_TRUE(autostart) << autostart.error();
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // Under umask 002 a folder made with the usual 0777 would end as 0775, so 0700 has to come from
  // the code that makes it.
  for (const auto& dir : {local, local / "share", applications, testing::test_config_home() / "autostart"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_EQ(mode_of(applications / "quillmoth-ai.desktop"), 0644u);
  EXPECT_EQ(mode_of(testing::test_config_home() / "mimeapps.list"), 0644u);

  ::chmod(applications.c_str(), 0777);
  // The program path differs from the first registration's, so the entry would need rewriting;
  // finding /opt/q in it afterwards shows that the refusal left it alone.
  const Status refused = register_scheme_handler("quillmoth-ai", "Quillmoth", "/opt/r/quillmoth_ai", {"quillmoth"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("not written into " + applications.string())) << refused.error();
  EXPECT_NE(testing::read_file(applications / "quillmoth-ai.desktop").find("/opt/q/quillmoth_ai"), std::string::npos);
}

}  // namespace
}  // namespace quillmoth::platform::gtk

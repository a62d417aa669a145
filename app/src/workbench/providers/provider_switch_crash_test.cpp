// A switch killed around the Codex writer: the child process runs the activation and dies
// at the chosen point, the test then opens the workbench as the next run would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "recording_event_sink.h"
#include "workbench/providers/provider_activation.h"
#include "workbench/providers/provider_catalogue.h"
#include "workbench/providers/provider_drift.h"
#include "fake/provider_writer_fake.h"
#include "workbench/providers/writers/codex_writer.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::providers {
namespace {

// The two sides of the write leave different states behind: before it the files still hold the old
// provider, after it they hold the new one. In both, the activation never gets the live hash back
// to record.
enum class KillPoint { before_write, after_write };

// The real writer, and the process ends at the chosen side of its write.
class DyingWriter final : public WrappedProviderWriter {
 public:
  DyingWriter(std::shared_ptr<ProviderWriter> inner, KillPoint point)
      : WrappedProviderWriter(std::move(inner)), point_(point) {}
  Result<std::string> write(sqlite::Db& store, const ProviderRecord& p, const std::filesystem::path& home,
                            const std::filesystem::path& backups) override {
    // _exit skips destructors, exit handlers and stream flushing, so no cleanup code of the
    // activation runs, much as in a real kill. Status 0 tells the parent that the writer was
    // reached.
    if (point_ == KillPoint::before_write) ::_exit(0);
    (void)inner_->write(store, p, home, backups);
    ::_exit(0);
  }

 private:
  KillPoint point_;
};

// Member order matters: context keeps a reference to *writers, and writers is built from codex and
// the clock in dirs, so each must be declared after what it uses.
struct SwitchCrash : ::testing::Test {
  testing::WorkbenchDirs dirs;
  sqlite::Db db = dirs.open();
  std::shared_ptr<ProviderWriter> codex = std::make_shared<CodexWriter>();
  std::shared_ptr<const ProviderWriters> writers = with_live_steps(
      std::make_shared<ProviderWriters>(ProviderWriters{{{"codex", codex}}, {}, {}}), dirs.clock);
  WriteContext context{dirs.home, dirs.backups, *writers, dirs.clock};
  RecordingEventSink events;

  // The name goes into both the URL and the key, so a value copied from one provider into another
  // shows up in the later comparisons.
  std::string add(const std::string& name) {
    ProviderInput in;
    in.app = "codex";
    in.kind = "custom";
    in.name = name;
    in.base_url = "https://" + name + ".example.com/v1";
    in.api_key = "sk-" + name;
    auto v = save_provider(db, in, context);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v->id;
  }

  // Activates `id` in a child process that dies at `point`.
  void activate_and_die(const std::string& id, KillPoint point) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child opens its own connection, since an SQLite connection must not be carried across
      // a fork.
      auto own = open_workbench_store(dirs.app_dir, 1000);
      if (!own) ::_exit(2);
      auto dying = std::make_shared<ProviderWriters>(
          ProviderWriters{{{"codex", std::make_shared<DyingWriter>(codex, point)}}, {}, {}});
      auto steps = with_live_steps(dying, dirs.clock);
      WriteContext child{dirs.home, dirs.backups, *steps, dirs.clock};
      RecordingEventSink sink;
      (void)activate_provider(*own, id, child, sink);
      ::_exit(3);  // the writer should have ended the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 0 comes only from DyingWriter; 2 means the store did not open and 3 that the
    // activation came back without the writer ending the process.
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }

  std::string active_id() { return **read_active_provider_id(db, "codex"); }
  std::string stored_url(const std::string& id) { return load_provider(db, id)->base_url; }
  std::string live_url() { return codex->read_live(dirs.home)->base_url; }
};

TEST_F(SwitchCrash, AKillAfterTheWriteIsNotTakenForAnOutsideEdit) {
  std::string a = add("a");
  std::string b = add("b");
  ASSERT_TRUE(activate_provider(db, a, context, events).has_value());
  activate_and_die(b, KillPoint::after_write);
  EXPECT_EQ(live_url(), "https://b.example.com/v1");

  // After this check the store must name b, which the files already hold. Taking b's files for a
  // hand edit of a would instead copy b's URL and key into a.
  auto drift = check_provider_drift(db, "codex", context);
  ASSERT_TRUE(drift.has_value()) << drift.error();
  EXPECT_FALSE(drift->drifted) << drift->summary;
  EXPECT_EQ(active_id(), b);
  // The back-fill has nothing to take, and the provider that stopped being live keeps its own.
  ASSERT_TRUE(backfill_live_provider(db, "codex", context).has_value());
  EXPECT_EQ(stored_url(a), "https://a.example.com/v1");
  EXPECT_EQ(load_provider(db, a)->api_key, "sk-a");
  EXPECT_EQ(stored_url(b), "https://b.example.com/v1");
  // Settled once: a second reading changes nothing.
  EXPECT_FALSE(*settle_interrupted_switch(db, "codex", context));
}

TEST_F(SwitchCrash, AKillBeforeTheWriteLeavesTheOldSwitch) {
  std::string a = add("a");
  std::string b = add("b");
  ASSERT_TRUE(activate_provider(db, a, context, events).has_value());
  activate_and_die(b, KillPoint::before_write);
  // Here the list is the first to look after the kill, not the drift check. The files still hold
  // a, so a must stay active, with no drift and nothing left to settle.
  auto rows = list_providers(db, "codex", context);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(active_id(), a);
  EXPECT_EQ(live_url(), "https://a.example.com/v1");
  EXPECT_FALSE(check_provider_drift(db, "codex", context)->drifted);
  EXPECT_FALSE(*settle_interrupted_switch(db, "codex", context));
}

TEST_F(SwitchCrash, AFinishedSwitchLeavesNoPendingRecord) {
  std::string a = add("a");
  ASSERT_TRUE(activate_provider(db, a, context, events).has_value());
  // Reads the column directly: the record must be NULL, not an empty text.
  auto got = db.prepare("SELECT pending_switch_json FROM provider_state WHERE app = 'codex'");
  ASSERT_TRUE(*got->step());
  EXPECT_EQ(got->column_type(0), SQLITE_NULL);
}

}  // namespace
}  // namespace quillmoth::workbench::providers

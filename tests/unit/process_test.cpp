/*
 * Runs real child processes through Process and run_command and checks what they report: exit
 * codes or minus the signal, a missing program told apart from a failing one, session and group
 * placement, one status shared by many waiters, bounded waits, working folder, extra environment,
 * line splitting, fed input, filtered output and timeouts. Signals go to the child's whole group
 * through signal_group, so grandchildren started by sh must end as well. Because a grandchild is
 * never this process's child, its end is checked by polling rather than by waiting.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/errors.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;

// Sets only argv and the output mode, so cwd and environment keep their SpawnOptions defaults.
std::shared_ptr<Process> start(std::vector<std::string> argv,
                               OutputMode output = OutputMode::merged) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.output = output;
  return Process::spawn(options);
}

// A grandchild can't be waited on from here, so this polls process_ended until it reports true or
// the limit passes.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  return testing::eventually([pid] { return testing::process_ended(pid); }, limit);
}

TEST(Process, ExitStatusIsTheCodeOrMinusTheSignal) {
  EXPECT_EQ(start({"sh", "-c", "exit 3"})->wait(), 3);
  EXPECT_EQ(start({"true"})->wait(), 0);
  // Each signal goes to the group of a sleeping child, and wait reports minus its number: SIGTERM,
  // 15, gives -15.
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    auto p = start({"sleep", "30"});
    EXPECT_FALSE(p->poll().has_value());
    ASSERT_TRUE(p->signal_group(sig));
    EXPECT_EQ(p->wait(), -sig);
    EXPECT_FALSE(p->signal_group(sig)) << "nothing of the group is left";
  }
}

TEST(Process, AMissingProgramIsToldApartFromAFailingOne) {
  try {
    start({"tavro-no-such-program"});
    // Reached only if spawn returned a process for a program that is not on the path.
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), "FileNotFoundError");
    EXPECT_NE(std::string(f.what()).find("tavro-no-such-program"), std::string::npos);
  }
  // A program that runs and fails is no error: false's status 1 comes back with no throw.
  EXPECT_EQ(run_command({"false"}, 5s).status, 1);
}

TEST(Process, ChildLeadsANewSessionAndGroupSignalsReachGrandchildren) {
  // sh starts a background sleep, prints its pid as the first output line, then waits, so the
  // grandchild sits in sh's group.
  auto p = start({"sh", "-c", "sleep 30 & echo $!; wait"});
  EXPECT_EQ(getsid(p->pid()), p->pid());
  EXPECT_EQ(getpgid(p->pid()), p->pid());
  std::string first;
  std::promise<std::string> grandchild;
  // read_lines returns only when output ends, so it runs on its own thread while the test waits
  // for the first line through the promise.
  std::thread reader([&] {
    bool sent = false;
    read_lines(*p, [&](std::string&& line) {
      // A promise accepts set_value once, so only the first line is handed over.
      if (!sent) grandchild.set_value(line);
      sent = true;
    });
  });
  const pid_t gc = std::stoi(grandchild.get_future().get());
  EXPECT_EQ(getpgid(gc), p->pid());
  p->signal_group(SIGKILL);
  EXPECT_EQ(p->wait(), -SIGKILL);
  // Joined only after the group is killed, since the reader keeps going until output closes.
  reader.join();
  EXPECT_TRUE(ends_within(gc, 5s));
}

TEST(Process, ManyWaitersShareOneStatus) {
  auto p = start({"sh", "-c", "sleep 0.2; exit 7"});
  std::vector<std::future<int>> waits;
  for (int i = 0; i < 4; ++i)
    waits.push_back(std::async(std::launch::async, [p] { return p->wait(); }));
  for (int i = 0; i < 4; ++i) {
    waits.push_back(
        std::async(std::launch::async, [p] { return p->wait_for(10s).value_or(-100); }));
  }
  for (auto& w : waits) EXPECT_EQ(w.get(), 7);
  // After the exit, poll gives the kept status instead of nothing.
  EXPECT_EQ(p->poll(), 7);
}

TEST(Process, WaitForGivesUpAtItsLimit) {
  auto p = start({"sleep", "30"});
  EXPECT_FALSE(p->wait_for(50ms).has_value());
  p->signal_group(SIGTERM);
  EXPECT_EQ(p->wait_for(5s), -SIGTERM);
}

TEST(Process, WorkingFolderExtraEnvironmentAndLines) {
  testing::TempDir dir;
  SpawnOptions options;
  // printf writes "x1\r/h\r\n"; the expected lines show that a lone \r ends a line and \r\n ends
  // just one.
  options.argv = {"sh", "-c", "pwd; printf '%s\\r%s\\r\\n' \"$TAVRO_X\" \"$HOME\"; echo err >&2"};
  options.cwd = dir.path();
  // HOME is overridden here, as the "/h" line shows.
  options.extra_env = {{"TAVRO_X", "x1"}, {"HOME", "/h"}};
  auto p = Process::spawn(options);
  std::vector<std::string> lines;
  read_lines(*p, [&](std::string&& line) { lines.push_back(line); });
  EXPECT_EQ(p->wait(), 0);
  // The expected folder is compared in canonical form, with links resolved, as pwd printed it.
  EXPECT_EQ(lines, (std::vector<std::string>{std::filesystem::canonical(dir.path()).string(), "x1",
                                             "/h", "err"}));
  options.cwd = dir / "missing";
  EXPECT_THROW(Process::spawn(options), Failure);
}

TEST(RunCommand, FeedsInputCapturesOutputAndKillsTheGroupPastItsLimit) {
  // The stray 0xff byte is not valid UTF-8 and comes back as the three-byte replacement character,
  // while the valid é passes unchanged.
  const auto echo = run_command({"cat"}, 5s, std::string("h\xc3\xa9llo \xff"));
  EXPECT_EQ(echo.status, 0);
  EXPECT_EQ(echo.output, "h\xc3\xa9llo \xef\xbf\xbd");

  EXPECT_EQ(
      run_command({"sh", "-c", "echo out; echo err >&2"}, 5s, std::nullopt, OutputMode::stdout_only)
          .output,
      "out\n");

  // A child that would not read its input still ends.
  EXPECT_EQ(run_command({"true"}, 5s, std::string(1 << 20, 'x')).status, 0);

  testing::TempDir dir;
  const std::string pid_file = dir / "pid";
  // With a 300ms limit the 30-second sleep outlives the command, so run_command must kill the
  // whole group and report a timeout.
  const auto slow = run_command({"sh", "-c", "sleep 30 & echo $! > " + pid_file + "; wait"}, 300ms);
  EXPECT_TRUE(slow.timed_out());
  EXPECT_TRUE(ends_within(std::stoi(testing::slurp(pid_file)), 5s)) << "the grandchild dies too";

  // Arguments are joined with spaces; whole seconds print without a fraction, and 2500ms prints as
  // 2.5.
  EXPECT_EQ(timeout_text({"open", "https://x"}, 10s),
            "Command 'open https://x' timed out after 10 seconds");
  EXPECT_EQ(timeout_text({"x"}, 2500ms), "Command 'x' timed out after 2.5 seconds");
}

TEST(FindProgram, SearchesPathForExecutables) {
  EXPECT_TRUE(find_program("sh").has_value());
  EXPECT_FALSE(find_program("tavro-no-such-program").has_value());
  // A path that contains a slash is returned as given instead of being looked up on PATH.
  EXPECT_EQ(find_program("/bin/sh"), "/bin/sh");
}

}  // namespace
}  // namespace tavro

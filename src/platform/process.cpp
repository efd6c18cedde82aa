/*
 * Starts child programs with posix_spawnp, each in its own session with default signal handling,
 * joined to this process by pipes for stdin, stdout and stderr as SpawnOptions asks. Process owns
 * the parent's pipe ends and reaps the child under its mutex, so poll, wait_for and wait can run
 * together. The run_command helpers drain output with poll until a deadline, then wait for the
 * exit. At the deadline they kill the child's whole group and report no status. Also holds PATH
 * lookup and the SIGPIPE setting that spawning relies on.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/system.hpp"

// current_environment walks this array of "KEY=value" strings.
extern char** environ;

namespace tavro {

namespace {

using Clock = std::chrono::steady_clock;

// Both ends are close-on-exec, so a child inherits only what the file actions dup2 onto 0, 1 and
// 2; the dup2 copy does not carry the flag.
void make_pipe(int fds[2]) {
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) throw errno_failure(errno, "pipe");
#else
  if (::pipe(fds) != 0) throw errno_failure(errno, "pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
}

// Resetting to -1 makes a second call harmless, so the destructor and the error paths may both
// close the same descriptor.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Extra entries replace an inherited key in place and append new ones. With PATH inherited and
// extra {PATH=/x, FOO=1}, PATH keeps its slot with /x and FOO comes last. A key repeated in extra
// takes its last value.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& extra, bool only_extra) {
  std::map<std::string, size_t> position;
  std::vector<std::string> env;
  if (!only_extra) {
    for (const auto& [key, value] : current_environment()) {
      position[key] = env.size();
      env.push_back(key + "=" + value);
    }
  }
  for (const auto& [key, value] : extra) {
    auto it = position.find(key);
    if (it != position.end()) {
      env[it->second] = key + "=" + value;
    } else {
      position[key] = env.size();
      env.push_back(key + "=" + value);
    }
  }
  return env;
}

// The pointers point into `items`, so `items` must outlive the result and must not grow. The final
// null ends the list, as posix_spawn expects.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An exit code gives 0..255, death by a signal gives the negative signal number (SIGKILL gives
// -9), and anything else gives -1.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

// RAII holders for the spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t fa{};
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr{};
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

void route_output(FileActions& f, OutputMode mode, int pipe_write, int err_write) {
  switch (mode) {
    case OutputMode::separate:
      posix_spawn_file_actions_adddup2(&f.fa, pipe_write, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&f.fa, err_write, STDERR_FILENO);
      break;
    case OutputMode::merged:
      posix_spawn_file_actions_adddup2(&f.fa, pipe_write, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&f.fa, pipe_write, STDERR_FILENO);
      break;
    case OutputMode::stdout_only:
      posix_spawn_file_actions_adddup2(&f.fa, pipe_write, STDOUT_FILENO);
      // Stderr goes to /dev/null and is not left attached to this process's own stderr.
      posix_spawn_file_actions_addopen(&f.fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case OutputMode::discard:
      posix_spawn_file_actions_addopen(&f.fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&f.fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
  }
}

// Ignored signals stay ignored across exec, and ignore_sigpipe ignores SIGPIPE here, so resetting
// the listed signals to default keeps children normal. SETSID makes the child lead a new process
// group, which signal_group targets.
void prepare_attributes(SpawnAttr& a) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setsigdefault(&a.attr, &defaults);
  posix_spawnattr_setflags(&a.attr,
                           static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF | system_spawn_flags()));
}

}  // namespace

// Throws value_error on an empty argv and errno_failure when the working directory, a pipe or the
// spawn fails. Every descriptor opened so far is closed before throwing.
std::shared_ptr<Process> Process::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw value_error("empty command");
  // Writes to a stdin pipe whose reader has gone then fail with EPIPE instead of killing this
  // process.
  ignore_sigpipe();
  // Checking the directory first makes the error name the directory rather than the program.
  if (!options.cwd.empty()) {
    struct stat st {};
    if (::stat(options.cwd.c_str(), &st) != 0) throw errno_failure(errno, "'" + options.cwd + "'");
    if (!S_ISDIR(st.st_mode)) throw errno_failure(ENOTDIR, "'" + options.cwd + "'");
  }

  std::shared_ptr<Process> proc(new Process());
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int in[2] = {-1, -1};
  if (options.output != OutputMode::discard) make_pipe(out);
  const bool stdin_pipe = options.input == SpawnOptions::Input::pipe;
  try {
    if (options.output == OutputMode::separate) make_pipe(err);
    if (stdin_pipe) make_pipe(in);
  } catch (...) {
    // `in` is created last, so a throw leaves it unopened and only the others need closing.
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    throw;
  }

  FileActions files;
  if (stdin_pipe) {
    posix_spawn_file_actions_adddup2(&files.fa, in[0], STDIN_FILENO);
  } else if (options.input == SpawnOptions::Input::null_device) {
    posix_spawn_file_actions_addopen(&files.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    spawn_keep_descriptor(&files.fa, STDIN_FILENO);
  }
  route_output(files, options.output, out[1], err[1]);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&files.fa, options.cwd.c_str());
  }
  SpawnAttr attr;
  prepare_attributes(attr);

  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = merged_environment(options.extra_env, options.only_extra_env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0] and returns an error number instead of setting errno.
  const int rc =
      ::posix_spawnp(&pid, c_argv[0], &files.fa, &attr.attr, c_argv.data(), c_env.data());
  // The parent must drop the child's pipe ends, or its own copy of a write end would keep reads
  // from ever reaching end of file.
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(in[0]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    close_fd(in[1]);
    throw errno_failure(rc, "'" + options.argv[0] + "'");
  }
  proc->pid_ = pid;
  proc->out_fd_ = out[0];
  proc->err_fd_ = err[0];
  proc->in_fd_ = in[1];
  return proc;
}

// Only closes the pipe ends; the child is neither signalled nor reaped here.
Process::~Process() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(in_fd_);
}

// Loops over partial writes and retries EINTR. Closing stdin afterwards is how the child sees end
// of input, even after a write error.
void Process::write_stdin_and_close(const std::string& data) {
  size_t done = 0;
  while (in_fd_ >= 0 && done < data.size()) {
    const ssize_t n = ::write(in_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // the child stopped reading; what it got is what it gets
    done += static_cast<size_t>(n);
  }
  close_fd(in_fd_);
}

// Must hold mutex_. Once a status is stored it is returned forever, because the pid must not be
// waited on twice. A non-blocking waitpid returns 0 while the child runs, which leaves no status.
std::optional<int> Process::reap_locked(bool block) {
  if (status_) return status_;
  int raw = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode_status(raw);
  } else if (r < 0 && errno == ECHILD) {
    // Only possible when someone else reaped the child behind our back; it has ended.
    status_ = -1;
  }
  return status_;
}

std::optional<int> Process::poll() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reap_locked(false);
}

// Polls with doubling pauses of 1, 2, 4, 8 and 16 ms, then 25 ms each, never sleeping past the
// deadline. A zero limit polls once.
std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = poll()) return status;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

// WNOWAIT leaves the child waitable, so the next poll() reaps it under the lock. ECHILD makes
// reap_locked store -1, which ends the loop.
int Process::wait() {
  for (;;) {
    if (auto status = poll()) return *status;
    // Sleep until the child has ended without reaping it, so that the reaping itself stays
    // under the lock and a concurrent waiter can never lose the status.
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (rc != 0 && errno != EINTR && errno != ECHILD) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

bool Process::signal_group(int sig) {
  // The pid_ > 0 test keeps kill away from 0, which would signal this process's own group. The
  // negative pid reaches the group that SETSID created.
  return pid_ > 0 && ::kill(-pid_, sig) == 0;
}

// Blocks on read until end of file. after_read runs after each chunk's lines and once more at the
// end, after any unterminated last line. Without an output pipe nothing is called.
void read_lines(Process& process, const std::function<void(std::string&&)>& on_line,
                const std::function<void()>& after_read) {
  const int fd = process.output_fd();
  if (fd < 0) return;
  LineSplitter splitter;
  std::vector<std::string> lines;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buf, static_cast<size_t>(n)), lines);
    for (auto& line : lines) on_line(std::move(line));
    lines.clear();
    if (after_read) after_read();
  }
  std::string last;
  if (splitter.finish(last)) on_line(std::move(last));
  if (after_read) after_read();
}

namespace {

// Reads everything the child writes until end of file or the deadline. False at the deadline.
bool drain_until(Process& proc, Clock::time_point deadline, std::string& raw) {
  // Polls in slices of at most one second so the deadline is rechecked. A read failure other than
  // EINTR or EAGAIN ends the drain as if at end of file.
  const int fd = proc.output_fd();
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    raw.append(buf, static_cast<size_t>(n));
  }
}

// Reads both streams until both reach end of file, or until the deadline. False at the deadline.
bool drain_both_until(Process& proc, Clock::time_point deadline, std::string& out,
                      std::string& err) {
  // Both pipes are read together. A child that fills one pipe's buffer would otherwise block while
  // this side waits on the other pipe, until the deadline.
  pollfd fds[2] = {{proc.output_fd(), POLLIN, 0}, {proc.error_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[k].fd = -1;  // poll ignores negative descriptors; the Process still owns it
      } else {
        sinks[k]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  return true;
}

// The exit status when the output ended in time and the child exits by `deadline`; otherwise
// the child's whole group is killed (and reaped) and there is none.
std::optional<int> finish_by(Process& proc, Clock::time_point deadline, bool output_in_time) {
  // The child gets only the time left. For example, with a 5 s limit and output ending at 4.8 s,
  // it gets 200 ms to exit.
  std::optional<int> status;
  if (output_in_time) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    status = proc.wait_for(std::max(left, std::chrono::milliseconds(0)));
  }
  if (!status) {
    // Killing the group also stops descendants still holding the pipes. The status from this wait
    // is discarded, so a killed run always reports none.
    proc.signal_group(SIGKILL);
    proc.wait();
  }
  return status;
}

}  // namespace

SplitCommandResult run_command_split(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit) {
  SpawnOptions options;
  options.argv = argv;
  options.output = OutputMode::separate;
  auto proc = Process::spawn(options);
  const auto deadline = Clock::now() + limit;
  SplitCommandResult result;
  result.status =
      finish_by(*proc, deadline, drain_both_until(*proc, deadline, result.out, result.err));
  return result;
}

CommandResult run_command_bytes(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit,
                                const std::optional<std::string>& input, OutputMode output) {
  SpawnOptions options;
  options.argv = argv;
  options.output = output;
  if (input) options.input = SpawnOptions::Input::pipe;
  auto proc = Process::spawn(options);
  const auto deadline = Clock::now() + limit;

  std::thread feeder;
  // The input is fed on its own thread so that a child writing before it has read everything
  // cannot stall against this side. The lambda's copy of `proc` keeps the Process alive.
  if (input) feeder = std::thread([proc, data = *input] { proc->write_stdin_and_close(data); });

  std::string raw;
  // With output discarded there is nothing to drain, and the whole limit goes to waiting for the
  // exit.
  const bool in_time = output == OutputMode::discard || drain_until(*proc, deadline, raw);
  const std::optional<int> status = finish_by(*proc, deadline, in_time);
  // After a kill the pipe's reader is gone, so a blocked write fails with EPIPE and the join
  // returns.
  if (feeder.joinable()) feeder.join();
  return CommandResult{status, std::move(raw)};
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::optional<std::string>& input, OutputMode output) {
  CommandResult r = run_command_bytes(argv, limit, input, output);
  r.output = repair_utf8(r.output);
  return r;
}

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    // Each entry is split at its first '=', so a value may contain '='.
    if (eq == std::string_view::npos) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::string timeout_text(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  // to_string gives six decimals, and trailing zeros and a bare point are dropped. 5000 ms reads
  // "5", 1500 ms reads "1.5" and 0 ms reads "0".
  const auto seconds = std::chrono::duration<double>(limit).count();
  std::string amount = std::to_string(seconds);
  amount.erase(amount.find_last_not_of('0') + 1);
  if (!amount.empty() && amount.back() == '.') amount.pop_back();
  return "Command '" + command + "' timed out after " + amount + " seconds";
}

}  // namespace tavro

namespace tavro {

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is used as it stands and only checked for execute permission.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "";
  while (true) {
    const size_t colon = entries.find(':');
    std::string dir(entries.substr(0, colon));
    // An empty PATH entry means the current directory, as does an unset PATH, which is searched as
    // one empty entry.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    entries.remove_prefix(colon + 1);
  }
}

void ignore_sigpipe() {
  static std::once_flag once;
  // The first call sets the disposition for the whole process, and later calls do nothing.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::optional<std::string> locate_program(const std::string& name) {
  if (auto found = find_program(name)) return found;
  // The BREW_PREFIXES folders are searched only for a bare name that PATH does not find.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  for (const char* dir : BREW_PREFIXES) {
    if (auto found = find_program(std::string(dir) + "/" + name)) return found;
  }
  return std::nullopt;
}

std::string program_path(const std::string& name) {
  // A name not found is returned unchanged, so a later spawn fails with an error that names it.
  return locate_program(name).value_or(name);
}

}  // namespace tavro

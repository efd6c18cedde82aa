// Child processes. Every child starts from an argument vector in a session of its own, so that
// its whole process group can be signalled; no shell is involved unless the argument vector
// names one. The exit status is the exit code, or minus the signal number for a child ended by
// a signal, collected once and shared by every thread that waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro {

enum class OutputMode {
  merged,       // standard output and error into one pipe that the caller reads
  stdout_only,  // standard output into the pipe, standard error discarded
  discard,      // both to /dev/null
  separate,     // standard output into the pipe, standard error into a second pipe
};

struct SpawnOptions {
  std::vector<std::string> argv;
  std::string cwd;                                             // empty: the caller's working folder
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to (or replacing) ours
  bool only_extra_env = false;  // the child gets exactly `extra_env`, nothing of ours
  OutputMode output = OutputMode::merged;
  enum class Input { null_device, inherit, pipe } input = Input::null_device;
};

class Process {
 public:
  // Starts the child. A program that cannot be found raises FileNotFoundError, other start
  // failures OSError or PermissionError; a child that started and then failed reports that
  // through its exit status instead.
  static std::shared_ptr<Process> spawn(const SpawnOptions& options);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Read end of the output pipe (-1 when output is discarded). Owned by the Process.
  int output_fd() const { return out_fd_; }
  // Read end of the standard error pipe (OutputMode::separate only, else -1).
  int error_fd() const { return err_fd_; }

  // Writes all of `data` to standard input and closes it (Input::pipe only).
  void write_stdin_and_close(const std::string& data);

  // The exit status once the child has ended, without blocking.
  std::optional<int> poll();
  // Waits up to `limit`; nothing when the child is still running then.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Waits as long as it takes.
  int wait();

  // Sends `sig` to the child's whole process group. False when no process of it is left.
  bool signal_group(int sig);

 private:
  Process() = default;
  std::optional<int> reap_locked(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::mutex mutex_;  // guards status_ and the reaping
  std::optional<int> status_;
};

// Reads the child's output until end of file, one line at a time (split at LF, CR LF or CR,
// repaired to valid UTF-8). `after_read`, when given, runs after the lines of each read from
// the pipe, just before the reader waits for more.
void read_lines(Process& process, const std::function<void(std::string&&)>& on_line,
                const std::function<void()>& after_read = {});

struct CommandResult {
  std::optional<int> status;  // nothing when the command ran past its limit and was killed
  std::string output;         // as read, repaired to valid UTF-8 (run_command_bytes: as read)
  bool timed_out() const { return !status.has_value(); }
};

// Runs a command to its end, at most `limit` long; past that its whole group is killed. Start
// failures raise as in `Process::spawn`.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::optional<std::string>& input = std::nullopt,
                          OutputMode output = OutputMode::merged);

// The same, with the output exactly as the command wrote it (for binary output).
CommandResult run_command_bytes(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit,
                                const std::optional<std::string>& input = std::nullopt,
                                OutputMode output = OutputMode::merged);

// A copy of this process's environment, in its order, for children that are given a whole
// environment of their own.
std::vector<std::pair<std::string, std::string>> current_environment();

// A command's two output streams kept apart, as the bytes it wrote (not repaired), for callers
// that must tell its standard output from its diagnostics.
struct SplitCommandResult {
  std::optional<int> status;  // nothing when the command ran past its limit and was killed
  std::string out;
  std::string err;
  bool timed_out() const { return !status.has_value(); }
};

// Like run_command, with standard output and standard error read into separate buffers.
SplitCommandResult run_command_split(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit);

// "Command 'open https://x' timed out after 10 seconds"
std::string timeout_text(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace tavro

namespace tavro {

// The full path of `name` found on PATH (or `name` itself when it holds a "/" and is
// executable), or nothing.
std::optional<std::string> find_program(const std::string& name);

// A write to a child that has closed its input, or to a peer that has gone, must fail with
// EPIPE rather than end this program. Called at start-up and before the first spawn; children
// get the default disposition back through POSIX_SPAWN_SETSIGDEF.
void ignore_sigpipe();

// Where Homebrew puts programs, Apple silicon first. A Mac app started from the Finder has a
// short PATH without them, so program lookups try them after PATH.
inline constexpr const char* BREW_PREFIXES[] = {"/opt/homebrew/bin", "/usr/local/bin"};

// `name` on PATH, else in BREW_PREFIXES; nothing when it is in neither.
std::optional<std::string> locate_program(const std::string& name);

// locate_program, or the bare name when it is nowhere, so that starting it fails with the
// system's own "No such file or directory" text.
std::string program_path(const std::string& name);

}  // namespace tavro

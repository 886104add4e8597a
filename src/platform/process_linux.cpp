// posix_spawn rather than fork: the daemon has many threads, and glibc's posix_spawn runs nothing
// but the prepared file actions between its clone and the exec.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

using Clock = core::Context::Clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errnoText(int err) { return std::strerror(err); }

core::Status makePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::Errorf("pipe: {}", errnoText(errno)));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  // Only our end is non-blocking: the child writes to a normal blocking pipe.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return {};
}

// The inherited environment with `extra` added; a same-named inherited entry gives way.
std::vector<std::string> buildEnv(const Command& cmd) {
  std::map<std::string, std::string> overrides(cmd.env.begin(), cmd.env.end());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!overrides.contains(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child in a process group of its own, with default signal handling and an empty
// signal mask (whatever this process ignores or blocks is not passed on), standard input and
// output on /dev/null, standard error into `err_write`, and no other descriptor of ours.
core::Result<pid_t> spawn(const Command& cmd, int err_write) {
  std::vector<std::string> argv_text{cmd.program};
  argv_text.insert(argv_text.end(), cmd.args.begin(), cmd.args.end());
  auto env_text = buildEnv(cmd);
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_write, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Fail(core::Errorf("start {}: {}", cmd.program, errnoText(rc)));
  return pid;
}

// Milliseconds for poll: until the deadline, capped by `cap` (negative: no cap).
int pollTimeout(std::optional<Clock::time_point> deadline, int cap) {
  if (!deadline) return cap;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  left = std::clamp<decltype(left)>(left, 0, INT_MAX);
  int ms = static_cast<int>(left);
  return cap < 0 ? ms : std::min(ms, cap);
}

}  // namespace

core::Result<ProcessResult> RunProcess(const core::Context& ctx, const Command& cmd) {
  if (auto err = ctx.Err()) return core::Fail(core::Wrapf(*err, "start {}: {}", cmd.program, *err));

  Fd err_read, err_write, wake_read, wake_write;
  if (auto s = makePipe(err_read, err_write); !s) return core::Fail(s.error());
  if (auto s = makePipe(wake_read, wake_write); !s) return core::Fail(s.error());

  auto pid = spawn(cmd, err_write.get());
  if (!pid) return core::Fail(pid.error());
  err_write.Close();  // the child holds the only write end now, so its exit gives end-of-file

  // Cancellation arrives on another thread; a byte in the wake pipe brings it into the poll.
  // Declared after the pipes so that it is unregistered before they close.
  int wake_fd = wake_write.get();
  auto registration = ctx.OnCancel([wake_fd] {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &b, 1);
  });

  // A pidfd reports the exit even while a grandchild keeps standard error open; without one
  // (kernels before 5.3) the loop looks for the exit on a short tick.
  // (The raw call: glibc 2.36's <sys/pidfd.h> lacks the C linkage its wrapper needs in C++.)
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  const int tick = exit_fd.get() >= 0 ? -1 : 100;

  ProcessResult result;
  TailLines tail(cmd.stderr_limit);
  // Reads what is there, but a bounded amount per call, so that a child flooding its standard
  // error cannot keep this loop from noticing the end of the context or of the child.
  auto drain = [&] {
    char buf[16384];
    for (int round = 0; round < 64; ++round) {
      auto n = ::read(err_read.get(), buf, sizeof buf);
      if (n > 0) {
        tail.Append(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0 || errno != EINTR) {
        if (n == 0) err_read.Close();
        return;
      }
    }
  };

  int status = 0;
  for (;;) {
    if (!result.killed && ctx.Done()) {
      ::kill(-*pid, SIGKILL);
      result.killed = true;
    }
    pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done == *pid) break;

    pollfd fds[3];
    nfds_t n = 0;
    if (err_read.get() >= 0) fds[n++] = {err_read.get(), POLLIN, 0};
    if (exit_fd.get() >= 0) fds[n++] = {exit_fd.get(), POLLIN, 0};
    if (!result.killed) fds[n++] = {wake_read.get(), POLLIN, 0};
    int timeout = result.killed ? tick : pollTimeout(ctx.Deadline(), tick);
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; make sure the child cannot outlive us unseen.
      ::kill(-*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      break;
    }
    if (err_read.get() >= 0) drain();
  }
  if (err_read.get() >= 0) drain();  // what was written before the exit; a grandchild's later output is not awaited

  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  result.stderr_text = tail.Take();
  return result;
}

}  // namespace platform

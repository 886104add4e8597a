// fork and exec, with only async-signal-safe calls in between: the daemon has many threads, and
// the child may touch nothing another thread could have held locked at the fork. posix_spawn
// would be simpler, but it cannot ask the kernel to end the child with the daemon.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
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
  std::map<std::string, std::string> overrides(cmd.Env.begin(), cmd.Env.end());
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
// output on /dev/null, standard error into `err_write`, and no other descriptor of ours. The
// kernel kills the child when the thread that started it ends (it waits for the child, so that is
// when the daemon dies), so that a restarted daemon never finds an old copy still running.
core::Result<pid_t> spawn(const Command& cmd, int err_write) {
  std::vector<std::string> argv_text{cmd.Program};
  argv_text.insert(argv_text.end(), cmd.Args.begin(), cmd.Args.end());
  auto env_text = buildEnv(cmd);
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);

  // The exec's failure comes back through this pipe; a successful exec closes it.
  Fd status_read, status_write;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::Errorf("start {}: pipe: {}", cmd.Program, errnoText(errno)));
    status_read.Reset(fds[0]);
    status_write.Reset(fds[1]);
  }
  const pid_t parent = ::getpid();
  const int report = status_write.get();
  const char* program = cmd.Program.c_str();

  // No signal handler of ours may run in the child before the exec.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto fail = [report](int err) {
      [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the daemon died before the request took hold
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) fail(errno);
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err_write, STDERR_FILENO) < 0)
      fail(errno);
    // Everything else closes, except the status pipe, which closes itself at the exec.
    for (int fd = STDERR_FILENO + 1; fd < report; ++fd) ::close(fd);
    ::syscall(SYS_close_range, static_cast<unsigned>(report) + 1, ~0u, 0u);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv.data(), envp.data());
    fail(errno);
  }
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return core::Fail(core::Errorf("start {}: {}", cmd.Program, errnoText(fork_err)));
  ::setpgid(pid, pid);  // also here, so that a kill of the group right away finds it
  status_write.Close();

  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int ignored;
    ::waitpid(pid, &ignored, 0);
    return core::Fail(core::Errorf("start {}: {}", cmd.Program, errnoText(child_err)));
  }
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
  if (auto err = ctx.Err()) return core::Fail(core::Wrapf(*err, "start {}: {}", cmd.Program, *err));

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
  TailLines tail(cmd.StderrLimit);
  LineFeed lines(cmd.OnStderrLine, kMaxStderrLine);
  // Reads what is there, but a bounded amount per call, so that a child flooding its standard
  // error cannot keep this loop from noticing the end of the context or of the child.
  auto drain = [&] {
    char buf[16384];
    for (int round = 0; round < 64; ++round) {
      auto n = ::read(err_read.get(), buf, sizeof buf);
      if (n > 0) {
        tail.Append(std::string_view(buf, static_cast<std::size_t>(n)));
        lines.Append(std::string_view(buf, static_cast<std::size_t>(n)));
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
    if (!result.Killed && ctx.Done()) {
      ::kill(-*pid, SIGKILL);
      result.Killed = true;
    }
    pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done == *pid) break;

    pollfd fds[3];
    nfds_t n = 0;
    if (err_read.get() >= 0) fds[n++] = {err_read.get(), POLLIN, 0};
    if (exit_fd.get() >= 0) fds[n++] = {exit_fd.get(), POLLIN, 0};
    if (!result.Killed) fds[n++] = {wake_read.get(), POLLIN, 0};
    int timeout = result.Killed ? tick : pollTimeout(ctx.Deadline(), tick);
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; make sure the child cannot outlive us unseen.
      ::kill(-*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      break;
    }
    if (err_read.get() >= 0) drain();
  }
  if (err_read.get() >= 0) drain();  // what was written before the exit; a grandchild's later output is not awaited
  lines.Finish();

  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.TermSignal = WTERMSIG(status);
  result.StderrText = tail.Take();
  return result;
}

}  // namespace platform

// CreateProcessW into a job object, so that killing reaches everything the child started. Only
// the three standard handles are inherited (an explicit handle list), and no console window is
// opened: the service has no desktop to show one on.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "platform/utf16_windows.h"

namespace platform {
namespace {

using Clock = core::Context::Clock;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Handle() { Close(); }
  HANDLE get() const { return h_; }
  void Close() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

core::Error lastError(std::string_view what) { return core::Errorf("{}: {}", what, SystemErrorText(::GetLastError())); }

// One argument as CommandLineToArgvW reads it back: quoted when needed, backslashes doubled
// only where they precede a quote.
void appendArg(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

// The inherited environment with the command's variables added (names compare without case, as
// Windows does), as a sorted, double-NUL-terminated block.
std::wstring buildEnv(const Command& cmd) {
  auto less = [](const std::wstring& a, const std::wstring& b) { return ::_wcsicmp(a.c_str(), b.c_str()) < 0; };
  std::map<std::wstring, std::wstring, decltype(less)> vars(less);
  if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring_view entry(e);
      // Entries such as "=C:=C:\dir" start with '='; their name includes it.
      auto eq = entry.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      vars.emplace(std::wstring(entry.substr(0, eq)), std::wstring(entry.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : cmd.Env) vars[Widen(name)] = Widen(value);
  std::wstring out;
  for (const auto& [name, value] : vars) {
    out += name;
    out += L'=';
    out += value;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

}  // namespace

core::Result<ProcessResult> RunProcess(const core::Context& ctx, const Command& cmd) {
  if (auto err = ctx.Err()) return core::Fail(core::Wrapf(*err, "start {}: {}", cmd.Program, *err));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return core::Fail(lastError("pipe"));
  Handle err_read(r), err_write(w);
  ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  Handle null_out(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (null_in.get() == nullptr || null_out.get() == nullptr) return core::Fail(lastError("open NUL"));

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) return core::Fail(lastError("job object"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  HANDLE inherited[] = {null_in.get(), null_out.get(), err_write.get()};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return core::Fail(lastError("attributes"));
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = null_out.get();
  si.StartupInfo.hStdError = err_write.get();
  si.lpAttributeList = attrs;

  std::wstring program = Widen(cmd.Program);
  std::wstring line;
  appendArg(line, program);
  for (const auto& a : cmd.Args) appendArg(line, Widen(a));
  std::wstring env = buildEnv(cmd);

  // Suspended until it is in the job, so that nothing it starts can escape the kill.
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                 EXTENDED_STARTUPINFO_PRESENT,
                             env.data(), nullptr, &si.StartupInfo, &pi);
  // The failure's code is read before freeing the list can replace it.
  std::optional<core::Error> start_err;
  if (!ok) start_err = lastError("start " + cmd.Program);
  ::DeleteProcThreadAttributeList(attrs);
  if (start_err) return core::Fail(*start_err);
  Handle process(pi.hProcess), thread(pi.hThread);
  ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  err_write.Close();
  null_in.Close();
  null_out.Close();

  // Anonymous pipes have no overlapped reads; a thread of its own keeps the pipe drained.
  TailLines tail(cmd.StderrLimit);
  LineFeed lines(cmd.OnStderrLine, kMaxStderrLine);
  std::thread reader([&] {
    char buf[16384];
    DWORD n = 0;
    while (::ReadFile(err_read.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      tail.Append(std::string_view(buf, n));
      lines.Append(std::string_view(buf, n));
    }
    lines.Finish();
  });

  Handle cancelled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE cancel_event = cancelled.get();
  ProcessResult result;
  {
    auto registration = ctx.OnCancel([cancel_event] { ::SetEvent(cancel_event); });
    HANDLE waits[] = {process.get(), cancel_event};
    for (;;) {
      DWORD timeout = INFINITE;
      if (auto deadline = ctx.Deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
      }
      DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, timeout);
      if (which == WAIT_OBJECT_0) break;
      if (ctx.Done() || which == WAIT_FAILED) {
        ::TerminateJobObject(job.get(), 1);
        result.Killed = true;
        ::WaitForSingleObject(process.get(), INFINITE);
        break;
      }
    }
  }
  // Closing the job ends whatever the child left running, which also closes the pipe's last
  // write end and so lets the reader finish.
  job.Close();
  reader.join();

  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  result.ExitCode = static_cast<int>(code);
  if (result.Killed) {
    result.ExitCode = -1;
    result.TermSignal = 9;  // reported as "signal: killed", as on the other platforms
  }
  result.StderrText = tail.Take();
  return result;
}

}  // namespace platform

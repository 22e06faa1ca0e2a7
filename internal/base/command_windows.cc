#include "internal/base/command.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cwctype>
#include <set>

#include "internal/base/fd.h"
#include "internal/base/process_windows.h"

namespace kr::base {

namespace {

// One argument as the C runtime of the child splits its command line back into argv: quoted when
// it holds blanks or quotes, quotes escaped, backslashes doubled where they precede a quote.
std::wstring QuoteArgument(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  return out + L"\"";
}

std::wstring Upper(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// Our environment with `extra` added, as a block for CreateProcessW. Names are compared without
// case, as Windows does.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& extra) {
  std::set<std::wstring> replaced;
  for (const auto& [k, v] : extra) replaced.insert(Upper(Wide(k)));
  std::wstring block;
  wchar_t* ours = ::GetEnvironmentStringsW();
  for (const wchar_t* e = ours; *e != L'\0'; e += wcslen(e) + 1) {
    const std::wstring entry = e;
    // Entries such as "=C:=C:\dir" (the current folder of each drive) start with their '='.
    const std::wstring name = entry.substr(0, entry.find(L'=', 1));
    if (replaced.contains(Upper(name))) continue;
    block += entry;
    block.push_back(L'\0');
  }
  ::FreeEnvironmentStringsW(ours);
  for (const auto& [k, v] : extra) {
    block += Wide(k) + L"=" + Wide(v);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Children are started one at a time: the inheritable copies of one child's standard handles
// must not reach another child started meanwhile, where the handle list is not honoured.
std::mutex start_mu;

}  // namespace

Result<std::wstring> CommandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return Status::Error("command: no program");
  // The program's name is split by other rules (no escapes): a quote in it cannot be passed.
  if (argv[0].empty() || argv[0].find('"') != std::string::npos) {
    return Status::Error("start " + argv[0] + ": invalid program name");
  }
  std::wstring line = L"\"" + Wide(argv[0]) + L"\"";
  for (size_t i = 1; i < argv.size(); i++) line += L" " + QuoteArgument(Wide(argv[i]));
  return line;
}

Result<Started> StartProcess(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env,
                             std::array<int, 3> stdio, const StartOptions& options) {
  auto command_line = CommandLine(argv);
  if (!command_line.ok()) return command_line.status();
  std::wstring line = std::move(*command_line);
  std::wstring env_block = EnvironmentBlock(env);
  std::wstring desktop = options.desktop;

  std::lock_guard lock(start_mu);
  // Inheritable copies of the three handles, one per distinct descriptor.
  HANDLE std_handles[3];
  std::vector<Handle> copies;
  std::vector<HANDLE> inherited;
  for (int i = 0; i < 3; i++) {
    int same = -1;
    for (int j = 0; j < i; j++) {
      if (stdio[j] == stdio[i]) same = j;
    }
    if (same >= 0) {
      std_handles[i] = std_handles[same];
      continue;
    }
    HANDLE copy = nullptr;
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(stdio[i]));
    if (h == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      return FromWin32("start", argv[0], ::GetLastError());
    }
    copies.emplace_back(copy);
    inherited.push_back(copy);
    std_handles[i] = copy;
  }

  // Only these handles reach the child, whatever else of ours is inheritable.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return FromWin32("start", argv[0], ::GetLastError());
  }
  const bool listed =
      ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  if (!listed) {
    const DWORD err = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    return FromWin32("start", argv[0], err);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_handles[0];
  si.StartupInfo.hStdOutput = std_handles[1];
  si.StartupInfo.hStdError = std_handles[2];
  si.lpAttributeList = attrs;
  if (!desktop.empty()) si.StartupInfo.lpDesktop = desktop.data();
  PROCESS_INFORMATION pi{};
  // With no application name, Windows looks the program up itself, ".exe" added: in our own
  // folder, the current one, the system's, then PATH.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  const bool ok =
      options.token != nullptr
          ? ::CreateProcessAsUserW(options.token, nullptr, line.data(), nullptr, nullptr, TRUE,
                                   flags, env_block.data(), nullptr, &si.StartupInfo, &pi)
          : ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, env_block.data(),
                             nullptr, &si.StartupInfo, &pi);
  const DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return FromWin32("start", argv[0], err);
  ::CloseHandle(pi.hThread);
  return Started{Handle(pi.hProcess), pi.dwProcessId};
}

// There is no reaping on Windows: the process object goes once its last handle is closed.
Result<pid_t> Spawn(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env, std::array<int, 3> stdio) {
  auto started = StartProcess(argv, env, stdio);
  if (!started.ok()) return started.status();
  return static_cast<pid_t>(started->pid);
}

Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env) {
  if (argv.empty()) return Status::Error("command: no program");
  const Fd null(::_open("NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!null.valid()) return Status::FromErrno("open", "NUL", errno);
  auto out = OpenPipe("");
  if (!out.ok()) return out.status();
  auto started = StartProcess(argv, env, {null.get(), out->write.get(), out->write.get()});
  if (!started.ok()) return started.status();
  // Only the child's copy left, so the reader sees the end once it and its heirs have exited.
  out->write.Close();
  std::unique_ptr<Child> child(new Child());
  child->pid_ = static_cast<pid_t>(started->pid);

  Child* c = child.get();
  child->reaper_ =
      std::thread([c, fd = std::move(out->read), process = std::move(started->process)]() mutable {
        char buf[4096];
        for (;;) {
          const int n = ::_read(fd.get(), buf, sizeof buf);
          if (n <= 0) break;
          c->output_.append(buf, static_cast<size_t>(n));
        }
        ::WaitForSingleObject(process.get(), INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(process.get(), &code);
        {
          // While this handle is open the process ID cannot be reused, so Kill, which opens the
          // process by its ID, reaches this child or none.
          std::lock_guard lock(c->mu_);
          c->reaped_ = true;
          process.Close();
        }
        c->status_ = static_cast<int>(code);
        c->exited_.Notify();
      });
  return child;
}

void Child::Kill() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || reaped_) return;
  const Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid_)));
  if (process.valid()) ::TerminateProcess(process.get(), 1);
}

}  // namespace kr::base

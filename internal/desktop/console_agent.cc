/*
 * Launches the agent program in the session attached to the physical console and returns its
 * process handle with our ends of three pipes. The steps build on each other: find the session,
 * settle the program path, make a token for that session, open the pipes, then start the process
 * with all of them. A failure at any step returns early, and the handles opened so far are closed
 * by their owners.
 */
#include "internal/desktop/console_agent.h"

#include "internal/base/process_windows.h"

namespace kr::desktop {
namespace {

// GetModuleFileNameW fills the buffer and returns its full size when the path does not fit, so
// only n below the size is a complete result. Otherwise the buffer doubles, from 260 characters to
// 520 and so on, and the call is repeated.
base::Result<std::string> OwnPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return base::FromWin32("find", "own executable", ::GetLastError());
    if (n < path.size()) return base::Utf8(std::wstring_view(path.data(), n));
    path.resize(path.size() * 2);
  }
}

// Our own token as a primary token for the console session.
base::Result<base::Handle> SessionToken(DWORD session) {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
    return base::FromWin32("open", "own token", ::GetLastError()).Wrap("agent token");
  }
  // Owns the handle from here on, so it is closed on every return; the duplicate below does not
  // depend on it.
  const base::Handle own_token(own);
  HANDLE dup = nullptr;
  if (!::DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary,
                          &dup)) {
    return base::FromWin32("duplicate", "own token", ::GetLastError()).Wrap("agent token");
  }
  // Takes ownership before the session is set, so a failure there still closes the duplicate.
  base::Handle token(dup);
  // Changing a token's session needs the privilege to act as part of the operating system, which
  // LocalSystem holds and ordinary accounts, even administrators, normally lack; hence the hint in
  // the error.
  if (!::SetTokenInformation(dup, TokenSessionId, &session, sizeof session)) {
    return base::Status::Error(
        "agent session: " +
        base::FromWin32("move token to session", std::to_string(session), ::GetLastError()).text() +
        " (the service must run as LocalSystem)");
  }
  return token;
}

}  // namespace

base::Result<ConsoleAgent> StartConsoleAgent(const std::string& monitor, std::string program) {
  const DWORD session = ::WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFF) return base::Status::Error("desktop: no supported graphical session");
  if (program.empty()) {
    auto own = OwnPath();
    if (!own.ok()) return own.status();
    program = std::move(*own);
  }
  auto token = SessionToken(session);
  if (!token.ok()) return token.status();

  auto in = base::OpenPipe("agent-stdin");
  if (!in.ok()) return in.status();
  auto out = base::OpenPipe("agent-stdout");
  if (!out.ok()) return out.status();
  auto err = base::OpenPipe("agent-stderr");
  if (!err.ok()) return err.status();

  std::vector<std::string> argv = {program, "agent"};
  if (!monitor.empty()) argv.insert(argv.end(), {"-monitor", monitor});
  // The child gets the read end of its input and the write ends of its output and error. The token
  // is only lent for the call and is closed when this function returns.
  auto started = base::StartProcess(argv, {}, {in->read.get(), out->write.get(), err->write.get()},
                                    {.token = token->get(), .desktop = L"winsta0\\default"});
  if (!started.ok()) return started.status().Wrap("agent start");
  // The agent's ends go with in, out and err: ours see the end of its streams once it exits.
  return ConsoleAgent{.process = std::move(started->process),
                      .session = session,
                      .in = std::move(in->write),
                      .out = std::move(out->read),
                      .err = std::move(err->read)};
}

}  // namespace kr::desktop

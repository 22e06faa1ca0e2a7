/*
 * Runs a program to its end and turns a non-zero exit status into an error naming the command. A
 * program that could not be run at all gives RunCommand's own status unchanged.
 */
#include "cmd/host/run_tool.h"

#include "internal/base/command.h"

namespace kr::cmd {
namespace {

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

}  // namespace

base::Status RunTool(const std::vector<std::string>& argv) {
  std::string shown;
  // The joined text is for the message only; the program receives argv with its arguments still
  // separate.
  for (const std::string& a : argv) shown += (shown.empty() ? "" : " ") + a;
  auto r = base::RunCommand(base::Context::Background(), argv);
  if (!r.ok()) return r.status();
  if (r->exit_status == 0) return base::Status::OK();
  std::string why = "exit status " + std::to_string(r->exit_status);
  // A silent failure ends at the status number, with no dangling colon.
  if (std::string out = Trim(r->output); !out.empty()) why += ": " + out;
  return base::Status::Error(shown + ": " + why);
}

}  // namespace kr::cmd

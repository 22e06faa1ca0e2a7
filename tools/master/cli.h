// The command line of kestavine-remote-master, a master for tests and demonstrations:
//
//   kestavine-remote-master id [-dir DIR]
//   kestavine-remote-master pair <host ID> (-code CODE | -password) [-broker URL] [-name NAME]
//                           [-dir DIR]
//   kestavine-remote-master list [-dir DIR]
//   kestavine-remote-master connect <host ID> [-broker URL] [-dir DIR] [-loopback] [-png FILE]
//                           [-send FILE] [-clip TEXT] [-input] [-pli] [-kf] [-quality MODE]
//                           [-for DURATION] [-stdin]
//
// Main takes the arguments after the program name and the process's streams and returns the
// exit status: 0 on success, 1 after "error: <text>" on the error stream, 2 for usage errors.
// With -password, the password is read without echo when the input is the process's terminal,
// else as one line of the input (tests pipe it in). `connect` writes the host's control messages
// to the output stream, one JSON line each, and its progress to the error stream; with -stdin it
// sends every line of the process's standard input on the "control" channel. One call at a time
// per process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kr::master {

inline constexpr char kDefaultBrokerURL[] = "wss://broker.kestavine-remote.example/ws";
inline constexpr char kUsage[] =
    "usage: kestavine-remote-master id|pair <host ID> (-code CODE | -password)|connect <host ID>|"
    "list [-dir DIR] [-broker URL] [-name NAME]";

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         std::istream& in);

}  // namespace kr::master

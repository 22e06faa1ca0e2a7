/*
 * Passes the arguments after the program's name and the three standard streams to kr::cmd::Main,
 * whose result becomes the exit status.
 */
#include <iostream>

#include "cmd/host/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kr::cmd::Main(args, {std::cout, std::cerr, std::cin});
}

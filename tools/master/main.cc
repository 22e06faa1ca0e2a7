/*
 * Hands the arguments after the program name and the standard streams to Main.
 */
#include <iostream>

#include "tools/master/cli.h"

int main(int argc, char** argv) {
  return kr::master::Main(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr,
                          std::cin);
}

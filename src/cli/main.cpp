/*
 * Connects the program to the process's standard streams and exit status.
 */
#include <iostream>

#include "cli/cli.h"

int main(int argc, char** argv) {
  return agn::run_cli(argc, argv, std::cout, std::cerr);
}

// run_cli in-process with a made-up argv, its two output streams caught as text.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "hosts/cli.h"

namespace agn::testing {

struct cli_result {
  int status;
  std::string out;
  std::string err;
};

// args without the program name, which is put first.
inline cli_result run(std::vector<std::string> args) {
  args.insert(args.begin(), "agngener");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_cli(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

}  // namespace agn::testing

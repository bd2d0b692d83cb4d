// run_cli in-process with a made-up argv, its two output streams caught as text.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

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

// A command line the program refuses: status 2, nothing on standard output, and a message on
// standard error that holds message_part.
struct refused_command {
  std::vector<std::string> args;
  std::string message_part;
};

inline void expect_refused(std::span<const refused_command> rows) {
  for (const refused_command& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    const cli_result got = run(r.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_NE(got.err.find(r.message_part), std::string::npos) << got.err;
    EXPECT_EQ(got.out, "");
  }
}

}  // namespace agn::testing

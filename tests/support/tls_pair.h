// A throwaway P-256 certificate and key made for a test by the openssl command; made is false
// when it could not make them (the test then skips).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

struct tls_pair {
  // extra: more arguments for `openssl req`, e.g. an -addext that makes the certificate large.
  tls_pair(const std::filesystem::path& folder, const std::string& name,
           const std::string& extra = "")
      : cert((folder / (name + ".crt")).string()), key((folder / (name + ".key")).string()) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=" +
        name + " " + extra + " -keyout " + key + " -out " + cert + " 2>/dev/null";
    made = std::system(command.c_str()) == 0;
  }
  std::string cert;
  std::string key;
  bool made = false;
};

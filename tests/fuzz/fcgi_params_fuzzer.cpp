// Fuzzes the FastCGI parameter mapping: the input is a FastCGI PARAMS stream (name-value
// pairs, each length one byte below 128 or four bytes with the high bit set), sent after a
// BEGIN_REQUEST in PARAMS records as a front server sends it, read by the responder's record
// reader and turned into "NAME=VALUE" variables the way the responder does. The request and
// the answer in CGI form are then checked by check_cgi_request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cgi_checks.h"
#include "hosts/fcgi/fcgi_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  std::string records;
  agn::fcgi::append_header(records, agn::fcgi::begin_request, 1, 8);
  records.append({0, static_cast<char>(agn::fcgi::responder_role), 0, 0, 0, 0, 0, 0});
  for (std::size_t at = 0; at < stream.size(); at += agn::fcgi::max_content) {
    const std::string_view piece = stream.substr(at, agn::fcgi::max_content);
    agn::fcgi::append_header(records, agn::fcgi::params, 1, piece.size());
    records.append(piece);
  }
  agn::fcgi::append_header(records, agn::fcgi::params, 1, 0);
  agn::fcgi_reader reader;
  std::string_view input = records;
  if (reader.read(input) != agn::fcgi_reader::step::request) return 0;  // not whole pairs
  std::string text;
  std::vector<const char*> variables;
  agn::parameters_as_variables(reader.parameters(), text, variables);
  // Each pair is one variable, ended at a NUL in it as a C string is.
  agn::fuzz::check(variables.size() == reader.parameters().size() + 1);
  std::vector<std::string> entries;
  for (const char* v : variables) {
    if (v != nullptr) entries.emplace_back(v);
  }
  agn::fuzz::check_cgi_request(entries);
  return 0;
}

// Fuzzes the FastCGI record reader: the input's first byte chooses how the rest is cut into
// reads (1 to 16 bytes at a time, or 0: all at once); the rest is a connection's bytes. Whatever
// the cut, the reader must see the same requests, with the same parameters, and give the same
// replies and the same end as when it reads everything at once; every reply is whole records;
// every parameter lies inside what was sent. Each request's answer records are built from its
// parameters and checked to carry them back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/fcgi/fcgi_records.h"

namespace {

struct trace {
  std::string events;  // what the reader did, in order, with each request's parameters
  std::string replies;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// The replies hold whole records of version 1.
void check_records(std::string_view bytes) {
  while (!bytes.empty()) {
    check(bytes.size() >= agn::fcgi::header_size);
    check(static_cast<unsigned char>(bytes[0]) == agn::fcgi::version_1);
    const std::size_t size = std::size_t{static_cast<unsigned char>(bytes[4])} << 8 |
                             static_cast<unsigned char>(bytes[5]);
    const std::size_t total = agn::fcgi::header_size + size + static_cast<unsigned char>(bytes[6]);
    check(bytes.size() >= total);
    bytes.remove_prefix(total);
  }
}

// The STDOUT text of an answer's records, which must end with the empty STDOUT record and
// END_REQUEST, every record of the request's id.
std::string stdout_of(std::string_view wire, std::uint16_t id) {
  check_records(wire);
  std::string text;
  bool ended = false;
  bool stream_closed = false;
  while (!wire.empty()) {
    check(!ended);
    const auto u = [&](std::size_t i) { return static_cast<unsigned char>(wire[i]); };
    check((u(2) << 8 | u(3)) == id);
    const std::size_t size = std::size_t{u(4)} << 8 | u(5);
    if (u(1) == agn::fcgi::stdout_stream) {
      check(!stream_closed);
      if (size == 0) stream_closed = true;
      text.append(wire.substr(agn::fcgi::header_size, size));
    } else {
      check(u(1) == agn::fcgi::end_request && stream_closed && size == 8);
      ended = true;
    }
    wire.remove_prefix(agn::fcgi::header_size + size + u(6));
  }
  check(ended);
  return text;
}

trace run(std::string_view input, std::size_t cut) {
  agn::fcgi_reader reader(4096, 16);
  trace t;
  agn::fcgi_answer_records records;
  while (!input.empty()) {
    std::string_view piece = input.substr(0, cut == 0 ? input.size() : cut);
    input.remove_prefix(piece.size());
    // The reader may keep views into what it read only for a request it reports at once.
    const std::string copy(piece);
    std::string_view rest = copy;
    for (;;) {
      const auto step = reader.read(rest);
      t.replies += reader.replies();
      check_records(reader.replies());
      reader.replies().clear();
      if (step == agn::fcgi_reader::step::need_more) {
        check(rest.empty());
        break;
      }
      if (step == agn::fcgi_reader::step::close) {
        t.events += "close;";
        return t;
      }
      t.events += "request " + std::to_string(reader.request_id()) +
                  (reader.keep_connection() ? " kept:" : ":");
      std::string answer;
      for (const auto& [name, value] : reader.parameters()) {
        t.events.append(name).append("=").append(value).append("\n");
        answer.append(name).append(value);
      }
      records.build(reader.request_id(), answer);
      std::string wire;
      for (const std::string_view p : records.pieces) wire += p;
      check(stdout_of(wire, reader.request_id()) == answer);
      reader.request_done();
    }
  }
  t.events += reader.idle() ? "idle" : "within";
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const trace whole = run(input, 0);
  const trace pieces = run(input, cut);
  check(whole.events == pieces.events);
  check(whole.replies == pieces.replies);
  return 0;
}

// The FastCGI record layer of the responder, without a socket: a connection's bytes read in as
// they come (a record may be split anywhere between reads), one request at a time, and an
// answer turned into its STDOUT and END_REQUEST records for one gathered write.
//
// Records are 8 bytes of header (version 1, type, request id, content length, padding length)
// and their content. A request is BEGIN_REQUEST (role, FCGI_KEEP_CONN), its PARAMS stream of
// name-value pairs (lengths of 1 byte, or 4 with the high bit set) ended by an empty PARAMS
// record, then STDIN, which this responder does not read: the request is served once its
// parameters are complete, and its remaining records arrive for a request no longer active,
// which the protocol says to ignore. The reader answers by itself what needs no module:
// GET_VALUES, unknown management types, a second request while one is active (this responder
// does not multiplex), a role other than responder, ABORT_REQUEST and a PARAMS stream over the
// limit; those replies collect in replies() for the caller to write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agn {

namespace fcgi {

inline constexpr unsigned char version_1 = 1;
enum record_type : unsigned char {
  begin_request = 1,
  abort_request = 2,
  end_request = 3,
  params = 4,
  stdin_stream = 5,
  stdout_stream = 6,
  stderr_stream = 7,
  data = 8,
  get_values = 9,
  get_values_result = 10,
  unknown_type = 11,
};
enum protocol_status : unsigned char {
  request_complete = 0,
  cant_mpx_conn = 1,
  overloaded = 2,
  unknown_role = 3,
};
inline constexpr std::uint16_t responder_role = 1;
inline constexpr unsigned char keep_conn_flag = 1;
inline constexpr std::size_t header_size = 8;
inline constexpr std::size_t max_content = 65535;

// Appends one record's header for content of the given length, without padding.
void append_header(std::string& out, record_type type, std::uint16_t request_id,
                   std::size_t content_length);
// Appends the END_REQUEST record of a request.
void append_end_request(std::string& out, std::uint16_t request_id, std::uint32_t app_status,
                        protocol_status status);

}  // namespace fcgi

// A request's parameters as the CGI mapping reads them: "NAME=VALUE" C strings in text, a
// pointer to each in variables, then a null. A pair whose name or value holds a NUL ends there,
// as a C string would; it never makes a second variable of what follows.
void parameters_as_variables(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs, std::string& text,
    std::vector<const char*>& variables);

class fcgi_reader {
 public:
  // A PARAMS stream larger than this is refused: the request is answered 431 and the
  // connection closed.
  static constexpr std::size_t default_max_params = 128 * 1024;
  // What the reader answers to GET_VALUES for FCGI_MAX_CONNS and FCGI_MAX_REQS.
  explicit fcgi_reader(std::size_t max_params = default_max_params, unsigned max_conns = 1024);

  enum class step {
    need_more,  // input used up; read more
    request,    // a request's parameters are complete: serve it, then call request_done()
    close,      // the connection must end (a protocol error, or a refusal that closes it)
  };
  // Reads from input what it can, removing what it used; stops at the first complete request
  // (what is left of input is for the next call). replies() may have grown either way.
  step read(std::string_view& input);

  // The request read: its id, whether the front server keeps the connection, its parameters
  // in the order sent (views into the reader, valid until the next read()).
  std::uint16_t request_id() const { return request_id_; }
  bool keep_connection() const { return keep_; }
  const std::vector<std::pair<std::string_view, std::string_view>>& parameters() const {
    return pairs_;
  }
  // The request is answered: its later records (STDIN) are ignored, the next may begin.
  void request_done();

  // True between requests: no request begun, no record half read.
  bool idle() const { return !active_ && state_ == state::header && have_ == 0; }
  // A request's BEGIN_REQUEST is read and the request not yet done: what a stop waits for.
  // Bytes of a record before that (part of a header, say) begin no request.
  bool request_begun() const { return active_; }

  // Records the reader wrote by itself, in order; the caller writes them and clears this.
  std::string& replies() { return replies_; }

 private:
  enum class state { header, content, padding };
  step end_of_record();
  void get_values_reply();
  bool split_pairs();

  std::size_t max_params_;
  unsigned max_conns_;
  state state_ = state::header;
  unsigned char header_[fcgi::header_size] = {};
  std::size_t have_ = 0;  // header bytes read, or content bytes of the current record
  unsigned char type_ = 0;
  std::uint16_t id_ = 0;  // of the current record
  std::size_t content_length_ = 0;
  std::size_t padding_left_ = 0;
  std::string small_;  // a BEGIN_REQUEST's or GET_VALUES's content, gathered

  bool active_ = false;  // a request begun and not yet done
  bool served_ = false;  // its parameters complete and handed on
  bool too_large_ = false;
  std::uint16_t request_id_ = 0;
  bool keep_ = false;
  std::string params_;  // the PARAMS stream's content, records joined
  std::vector<std::pair<std::string_view, std::string_view>> pairs_;
  std::string replies_;
};

// The records that carry an answer: STDOUT records of at most 65,535 bytes each, the empty
// STDOUT record that ends the stream and END_REQUEST, as pieces for one gathered write:
// record headers from headers, content straight from the answer (no copy). The pieces are
// valid while the answer is and until the next build.
struct fcgi_answer_records {
  std::string headers;
  std::vector<std::string_view> pieces;
  void build(std::uint16_t request_id, std::string_view answer);
};

}  // namespace agn

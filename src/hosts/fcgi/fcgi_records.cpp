/*
 * Turns FastCGI bytes into requests and answers into records, purely in memory.
 * fcgi_reader::read() moves through header, content and padding and hands each whole record to
 * end_of_record(), which tracks the one active request and writes the reader's own replies. A
 * finished PARAMS stream is split into views of the reader's buffer, which
 * parameters_as_variables() copies into C strings. After step::request the caller serves the
 * request and calls request_done() before it reads on; fcgi_answer_records lays out the answer for
 * sending.
 */
#include "hosts/fcgi/fcgi_records.h"

#include <algorithm>
#include <cstring>

namespace agn {

namespace fcgi {

// The id and the length go high byte first, and the length must not exceed max_content to fit its
// two bytes. For id 1 and 300 bytes of content the header is 1, type, 0, 1, 1, 44, 0, 0.
void append_header(std::string& out, record_type type, std::uint16_t request_id,
                   std::size_t content_length) {
  const char header[header_size] = {static_cast<char>(version_1),
                                    static_cast<char>(type),
                                    static_cast<char>(request_id >> 8),
                                    static_cast<char>(request_id & 0xFF),
                                    static_cast<char>((content_length >> 8) & 0xFF),
                                    static_cast<char>(content_length & 0xFF),
                                    0,
                                    0};
  out.append(header, header_size);
}

// The content is 8 bytes: app_status high byte first, the protocol status and three zeros. With
// its header the record takes 16 bytes, which build() counts on when it reserves.
void append_end_request(std::string& out, std::uint16_t request_id, std::uint32_t app_status,
                        protocol_status status) {
  append_header(out, end_request, request_id, 8);
  const char body[8] = {static_cast<char>(app_status >> 24),
                        static_cast<char>((app_status >> 16) & 0xFF),
                        static_cast<char>((app_status >> 8) & 0xFF),
                        static_cast<char>(app_status & 0xFF),
                        static_cast<char>(status),
                        0,
                        0,
                        0};
  out.append(body, sizeof body);
}

}  // namespace fcgi

namespace {

// A name-value pair's length: one byte below 128, or four with the high bit set.
bool read_length(std::string_view& in, std::size_t& length) {
  if (in.empty()) return false;
  const auto first = static_cast<unsigned char>(in[0]);
  if (first < 0x80) {
    length = first;
    in.remove_prefix(1);
    return true;
  }
  if (in.size() < 4) return false;
  // The high bit only marks the long form and is masked off: the bytes 80 00 01 2C (hexadecimal)
  // give 300.
  length = (std::size_t{first} & 0x7F) << 24 |
           std::size_t{static_cast<unsigned char>(in[1])} << 16 |
           std::size_t{static_cast<unsigned char>(in[2])} << 8 | static_cast<unsigned char>(in[3]);
  in.remove_prefix(4);
  return true;
}

// The next pair of in; false at its end or when what is left is no whole pair.
bool next_pair(std::string_view& in, std::string_view& name, std::string_view& value) {
  std::size_t name_length = 0;
  std::size_t value_length = 0;
  if (!read_length(in, name_length) || !read_length(in, value_length)) return false;
  // The second test subtracts, which cannot wrap because the first has shown that name_length
  // fits.
  if (name_length > in.size() || value_length > in.size() - name_length) return false;
  name = in.substr(0, name_length);
  value = in.substr(name_length, value_length);
  in.remove_prefix(name_length + value_length);
  return true;
}

// The counterpart of read_length(): 127 is the single byte 7F, 128 becomes 80 00 00 80
// (hexadecimal). The long form has 31 bits for the length.
void append_length(std::string& out, std::size_t n) {
  if (n < 0x80) {
    out += static_cast<char>(n);
    return;
  }
  out += static_cast<char>(0x80 | ((n >> 24) & 0x7F));
  out += static_cast<char>((n >> 16) & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
}

constexpr std::string_view too_large_answer =
    "Status: 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
    "Content-Length: 0\r\nX-Content-Type-Options: nosniff\r\n\r\n";

}  // namespace

fcgi_reader::fcgi_reader(std::size_t max_params, unsigned max_conns)
    : max_params_(max_params), max_conns_(max_conns) {}

// The id, the keep flag and the parameters stay as they are until the next BEGIN_REQUEST;
// serve_connection() still asks keep_connection() after this call.
void fcgi_reader::request_done() {
  active_ = false;
  served_ = false;
}

// All progress is kept in members, so a call may end at any byte and the next goes on from there.
// have_ counts header bytes in one state and content bytes in the next, and is therefore zeroed at
// each change.
fcgi_reader::step fcgi_reader::read(std::string_view& in) {
  for (;;) {
    switch (state_) {
      case state::header: {
        // With 3 header bytes held and 10 bytes of input, 5 are taken and 5 remain for the
        // content.
        const std::size_t take = std::min(fcgi::header_size - have_, in.size());
        std::memcpy(header_ + have_, in.data(), take);
        have_ += take;
        in.remove_prefix(take);
        if (have_ < fcgi::header_size) return step::need_more;
        if (header_[0] != fcgi::version_1) return step::close;
        type_ = header_[1];
        id_ = static_cast<std::uint16_t>(header_[2] << 8 | header_[3]);
        content_length_ = std::size_t{header_[4]} << 8 | header_[5];
        padding_left_ = header_[6];
        have_ = 0;
        small_.clear();
        state_ = state::content;
        break;
      }
      case state::content: {
        const std::string_view chunk = in.substr(0, content_length_ - have_);
        in.remove_prefix(chunk.size());
        have_ += chunk.size();
        // Only the active request's PARAMS and the small records are stored; other content, such
        // as STDIN, is counted and passed over.
        if (type_ == fcgi::params && active_ && !served_ && id_ == request_id_) {
          if (too_large_ || params_.size() + chunk.size() > max_params_) {
            // A stream of exactly max_params_ bytes is still accepted. Beyond that nothing more is
            // stored, and the refusal waits for the empty record that ends the stream.
            too_large_ = true;
            params_.clear();
          } else {
            params_.append(chunk);
          }
        } else if (type_ == fcgi::begin_request || id_ == 0) {
          small_.append(chunk);
        }
        if (have_ < content_length_) return step::need_more;
        have_ = 0;
        // The state moves on before end_of_record(), so that after a returned request the next
        // call starts at this record's padding.
        state_ = state::padding;
        if (const step s = end_of_record(); s != step::need_more) return s;
        break;
      }
      case state::padding: {
        // A record without padding passes through here taking nothing.
        const std::size_t take = std::min(padding_left_, in.size());
        padding_left_ -= take;
        in.remove_prefix(take);
        if (padding_left_ > 0) return step::need_more;
        state_ = state::header;
        if (in.empty()) return step::need_more;
        break;
      }
    }
  }
}

// What a whole record means; need_more to go on reading.
fcgi_reader::step fcgi_reader::end_of_record() {
  // Id 0 marks management records, which belong to the connection and not to a request.
  if (id_ == 0) {
    if (type_ == fcgi::get_values) {
      get_values_reply();
    } else {
      fcgi::append_header(replies_, fcgi::unknown_type, 0, 8);
      replies_ += static_cast<char>(type_);
      replies_.append(7, '\0');
    }
    return step::need_more;
  }
  switch (type_) {
    case fcgi::begin_request: {
      if (small_.size() < 8) return step::close;
      // The role is in the first two bytes, high byte first, and the flags are in the third.
      const auto role = static_cast<std::uint16_t>(static_cast<unsigned char>(small_[0]) << 8 |
                                                   static_cast<unsigned char>(small_[1]));
      const bool keep = (static_cast<unsigned char>(small_[2]) & fcgi::keep_conn_flag) != 0;
      if (active_) {
        if (id_ == request_id_) return step::close;  // begun twice
        // Only the newcomer is refused; the active request goes on undisturbed.
        fcgi::append_end_request(replies_, id_, 0, fcgi::cant_mpx_conn);
        return step::need_more;
      }
      if (role != fcgi::responder_role) {
        // active_ stays false, so whatever else arrives for this id is ignored.
        fcgi::append_end_request(replies_, id_, 0, fcgi::unknown_role);
        return keep ? step::need_more : step::close;
      }
      active_ = true;
      served_ = false;
      too_large_ = false;
      request_id_ = id_;
      keep_ = keep;
      params_.clear();
      pairs_.clear();
      return step::need_more;
    }
    case fcgi::abort_request:
      // An abort counts only while the parameters are still coming in. One read after the answer
      // finds no active request and is ignored.
      if (active_ && !served_ && id_ == request_id_) {
        fcgi::append_end_request(replies_, id_, 0, fcgi::request_complete);
        active_ = false;
        return keep_ ? step::need_more : step::close;
      }
      return step::need_more;
    case fcgi::params:
      // Only an empty PARAMS record of the active request ends the stream; content was already
      // stored by read().
      if (!active_ || served_ || id_ != request_id_ || content_length_ != 0) {
        return step::need_more;
      }
      if (too_large_) {
        fcgi::append_header(replies_, fcgi::stdout_stream, id_, too_large_answer.size());
        replies_ += too_large_answer;
        fcgi::append_header(replies_, fcgi::stdout_stream, id_, 0);
        fcgi::append_end_request(replies_, id_, 0, fcgi::request_complete);
        active_ = false;
        return step::close;  // its records may still be arriving
      }
      if (!split_pairs()) return step::close;
      // From here on read() stores no more PARAMS for this id, which could move params_ and leave
      // the views in pairs_ dangling.
      served_ = true;
      return step::request;
    default:
      // STDIN and DATA go unread; a type a responder never receives is ignored.
      return step::need_more;
  }
}

// The pairs are views into params_, which must not change while they are used. A pair cut short
// fails the whole stream; an empty stream gives no pairs and succeeds.
bool fcgi_reader::split_pairs() {
  pairs_.clear();
  std::string_view in = params_;
  std::string_view name;
  std::string_view value;
  while (!in.empty()) {
    if (!next_pair(in, name, value)) return false;
    pairs_.emplace_back(name, value);
  }
  return true;
}

// Reading stops at the first incomplete pair, and the names before it are still answered.
// FCGI_MPXS_CONNS, for example, comes back as the length bytes 15 and 1, the name and "0".
void fcgi_reader::get_values_reply() {
  std::string content;
  std::string_view in = small_;
  std::string_view name;
  std::string_view value;
  while (next_pair(in, name, value)) {
    std::string answer;
    if (name == "FCGI_MAX_CONNS" || name == "FCGI_MAX_REQS") {
      answer = std::to_string(max_conns_);
    } else if (name == "FCGI_MPXS_CONNS") {
      answer = "0";
    } else {
      continue;  // a variable it does not know is left out of the answer
    }
    append_length(content, name.size());
    append_length(content, answer.size());
    content.append(name);
    content += answer;
  }
  fcgi::append_header(replies_, fcgi::get_values_result, 0, content.size());
  replies_ += content;
}

void fcgi_answer_records::build(std::uint16_t request_id, std::string_view answer) {
  // Rounded up: 70,000 bytes make two records, of 65,535 and 4,465 bytes. An empty answer makes
  // none, leaving only the closing records.
  const std::size_t records = (answer.size() + fcgi::max_content - 1) / fcgi::max_content;
  headers.clear();
  headers.reserve(fcgi::header_size * (records + 1) + 16);
  for (std::size_t i = 0; i < records; ++i) {
    const std::size_t length = std::min(fcgi::max_content, answer.size() - i * fcgi::max_content);
    fcgi::append_header(headers, fcgi::stdout_stream, request_id, length);
  }
  fcgi::append_header(headers, fcgi::stdout_stream, request_id, 0);
  fcgi::append_end_request(headers, request_id, 0, fcgi::request_complete);
  pieces.clear();
  // The views are taken once headers is complete, since an append that reallocates would leave
  // earlier ones dangling.
  const std::string_view all = headers;
  for (std::size_t i = 0; i < records; ++i) {
    pieces.push_back(all.substr(i * fcgi::header_size, fcgi::header_size));
    pieces.push_back(answer.substr(i * fcgi::max_content, fcgi::max_content));
  }
  // The last piece is 24 bytes: the header of the empty STDOUT record and the whole END_REQUEST
  // record.
  pieces.push_back(all.substr(records * fcgi::header_size));
}

void parameters_as_variables(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs, std::string& text,
    std::vector<const char*>& variables) {
  std::size_t size = 0;
  // The two extra bytes of each pair are the "=" and the closing NUL.
  for (const auto& [name, value] : pairs) size += name.size() + value.size() + 2;
  text.clear();
  text.reserve(size);  // no reallocation below: the pointers taken stay valid
  variables.clear();
  for (const auto& [name, value] : pairs) {
    const std::size_t start = text.size();
    text.append(name).append(1, '=').append(value);
    // The search begins at this pair's start, as the text before it is full of closing NULs. A
    // value of "x", NUL, "y" under the name A leaves "A=x".
    if (const std::size_t nul = text.find('\0', start); nul != std::string::npos) text.resize(nul);
    text.append(1, '\0');
    variables.push_back(text.data() + start);
  }
  variables.push_back(nullptr);
}

}  // namespace agn

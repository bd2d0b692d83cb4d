// The host's side of every answer: the statuses a host answers itself with their small pages,
// and the one writer of an answer's head that the HTTP server, `render`, FastCGI, CGI and
// ISAPI share. What differs between them (the status line's form, a dropped Status header,
// the headers a host adds) is a row of data, so that header text from the module is cleaned
// and judged the same way on every wire.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/application.h"

namespace agn {

// A status a host answers without the module: its reason phrase and the sentence its page
// shows.
struct host_status {
  int status;
  std::string_view reason;
  std::string_view message;
};

// The row for status. A status outside the table reads "Bad Request", "The request was
// refused.", with its own code.
host_status host_status_of(int status);

// The host's own small HTML page for status (404 outside the mounts, 400 for a target that
// cannot be read, 413/414/431 for a request over a limit), with its Content-Type and
// Content-Length.
http_answer host_page(int status);

// How a host frames an answer's head.
struct head_form {
  std::string_view status_prefix = {};  // written before "CODE REASON"
  bool status_line = true;              // the status ends with CR LF (false: a text of its own)
  bool drop_status_header = false;      // a "Status" header of the answer is left out
  bool add_length = true;               // "Content-Length" when the answer has none
  bool add_server = false;              // "Server: agngener" when the answer has none
};
inline constexpr head_form http_head_form{.status_prefix = "HTTP/1.1 ", .add_server = true};
inline constexpr head_form cgi_head_form{.status_prefix = "Status: ", .drop_status_header = true};
inline constexpr head_form isapi_head_form{.status_line = false, .add_length = false};

// Appends header text from the module with CR, LF and NUL dropped, so that it cannot split
// the header block. Every host writes its headers through it.
void append_header_safe(std::string& out, std::string_view text);

// "CODE REASON" after the form's prefix, the reason cleaned, onto the end of out.
void append_status(std::string& out, const http_answer& answer, const head_form& form);

// The answer's header lines and the ones the form adds, each ended by CR LF, onto the end of
// out (not the empty line that ends the head). Every form adds "X-Content-Type-Options:
// nosniff" when the answer has none: every answer names its type, and none may be read as
// another (a launch page as a script, say). A name is judged as it goes out: one that only
// reads "Content-Length", "Server" or "Status" once cleaned counts as that header.
void append_header_lines(std::string& out, const http_answer& answer, const head_form& form);

// What the HTTP wire carries beyond the module's answer.
struct wire_options {
  std::string date;        // the Date header's value; none when empty
  std::string connection;  // the Connection header's value; none when empty
  // The Strict-Transport-Security header's value (HTTPS only); none when empty.
  std::string strict_transport = {};
  bool with_body = true;  // false for HEAD: same headers, no body
};

// The answer as bytes, the way `curl -i` shows it: status line, headers, an empty line (all
// CR LF) and the body. Adds "Server: agngener" and, when missing, Content-Length.
std::string answer_bytes(const http_answer& answer, const wire_options& wire);

// The HTTP status line and headers through the empty line, onto the end of out.
void append_answer_head(std::string& out, const http_answer& answer, const wire_options& wire);

// The heads of the HTTP answers that one connection sends, each the bytes append_answer_head
// writes. The status line and the header lines are made again only when the answer's status,
// reason, headers or body size (for a Content-Length the writer adds) differ from the last
// answer's: a connection mostly gets answers of one kind, whose lines are the same bytes.
// The Date and Connection lines are written again when their values change.
class answer_head_writer {
 public:
  // The head for answer, valid until the next call.
  std::string_view write(const http_answer& answer, const wire_options& wire);

 private:
  bool same_lines(const http_answer& answer) const;

  std::string head_;
  std::size_t lines_end_ = 0;  // where the Date line starts in head_; 0 when nothing is kept
  // What the kept lines were made from.
  int status_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::size_t body_size_ = 0;
  // The values of the Date, Connection and Strict-Transport-Security lines after them.
  std::string date_;
  std::string connection_;
  std::string strict_transport_;
};

// An IMF-fixdate for the Date header ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::time_t when);

}  // namespace agn

#include "hosts/common/answer_writer.h"

#include <charconv>
#include <cstdio>

#include "platform/ascii.h"
#include "platform/clock.h"
#include "text/byte_scan.h"
#include "text/date_names.h"

namespace agn {

namespace {

constexpr std::string_view refused_message = "The request was refused.";

constexpr host_status host_statuses[] = {
    {400, "Bad Request", "The request could not be understood by the server."},
    {404, "Not Found", "The requested URL was not found on this server."},
    {405, "Method Not Allowed", refused_message},
    {413, "Content Too Large", refused_message},
    {414, "URI Too Long", refused_message},
    {431, "Request Header Fields Too Large", refused_message},
    {500, "Internal Server Error", refused_message},
    {501, "Not Implemented", refused_message},
    {503, "Service Unavailable", refused_message},
    {505, "HTTP Version Not Supported", refused_message},
};

template <class Number>
void append_number(std::string& out, Number value) {
  // A 64-bit number takes at most 20 characters, sign included, so to_chars cannot run out of room
  // and its error code is not looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

// The row is returned by value and its views point at string literals, so it stays valid for good.
// A status without a row, say 418, comes back as 418 with "Bad Request".
host_status host_status_of(int status) {
  for (const host_status& row : host_statuses) {
    if (row.status == status) return row;
  }
  return {status, "Bad Request", refused_message};
}

http_answer host_page(int status) {
  // The row's texts go into the markup unescaped, which holds as long as the table has no HTML
  // special characters in it.
  const host_status row = host_status_of(status);
  std::string body = "<HTML><HEAD><TITLE>";
  append_number(body, row.status);
  body += ' ';
  body += row.reason;
  body += "</TITLE></HEAD><BODY><H1>";
  body += row.reason;
  body += "</H1><P>";
  body += row.message;
  body += "</P></BODY></HTML>\r\n";
  return small_page_answer(row.status, row.reason, std::move(body), "text/html");
}

void append_header_safe(std::string& out, std::string_view text) {
  // For "a\r\nb" the loop appends "a" and sets clean to 2, then appends nothing and sets it to 3;
  // the append after the loop adds "b", which gives "ab".
  std::size_t clean = 0;  // where the run of bytes still to be appended starts
  for (std::size_t i = find_first_byte_of<'\r', '\n', 0>(text, 0); i < text.size();
       i = find_first_byte_of<'\r', '\n', 0>(text, i + 1)) {
    out.append(text.data() + clean, i - clean);
    clean = i + 1;
  }
  out.append(text.data() + clean, text.size() - clean);
}

void append_status(std::string& out, const http_answer& answer, const head_form& form) {
  out += form.status_prefix;
  append_number(out, answer.status);
  out += ' ';
  append_header_safe(out, answer.reason);
  if (form.status_line) out += "\r\n";
}

void append_header_lines(std::string& out, const http_answer& answer, const head_form& form) {
  bool has_length = false;
  bool has_server = false;
  bool has_nosniff = false;
  for (const auto& [raw_name, value] : answer.headers) {
    const std::size_t name_start = out.size();
    append_header_safe(out, raw_name);
    const std::string_view name = std::string_view(out).substr(name_start);
    if (form.drop_status_header && ascii_iequals(name, "Status")) {
      out.resize(name_start);  // the status goes only in the status line
      continue;
    }
    has_length = has_length || ascii_iequals(name, "Content-Length");
    has_server = has_server || ascii_iequals(name, "Server");
    has_nosniff = has_nosniff || ascii_iequals(name, "X-Content-Type-Options");
    out += ": ";
    append_header_safe(out, value);
    out += "\r\n";
  }
  if (form.add_length && !has_length) {
    out += "Content-Length: ";
    append_number(out, answer.body.size());
    out += "\r\n";
  }
  if (form.add_server && !has_server) out += "Server: agngener\r\n";
  if (!has_nosniff) out += "X-Content-Type-Options: nosniff\r\n";
}

std::string answer_bytes(const http_answer& answer, const wire_options& wire) {
  std::string out;
  // 256 is an allowance for the head, not a limit; a longer head makes the string grow.
  out.reserve(256 + (wire.with_body ? answer.body.size() : 0));
  append_answer_head(out, answer, wire);
  if (wire.with_body) out += answer.body;
  return out;
}

namespace {

// The Date and Connection lines and the empty line that end the head.
void append_head_end(std::string& out, const wire_options& wire) {
  if (!wire.strict_transport.empty()) {
    append_line(out, "Strict-Transport-Security", wire.strict_transport);
  }
  if (!wire.date.empty()) append_line(out, "Date", wire.date);
  if (!wire.connection.empty()) append_line(out, "Connection", wire.connection);
  out += "\r\n";
}

}  // namespace

void append_answer_head(std::string& out, const http_answer& answer, const wire_options& wire) {
  append_status(out, answer, http_head_form);
  append_header_lines(out, answer, http_head_form);
  append_head_end(out, wire);
}

bool answer_head_writer::same_lines(const http_answer& answer) const {
  // The body counts by its size alone, since no other trait of it reaches the head. Headers must
  // match in order and letter case too, because the kept lines repeat them byte for byte.
  return lines_end_ != 0 && answer.status == status_ && answer.reason == reason_ &&
         answer.headers == headers_ && answer.body.size() == body_size_;
}

std::string_view answer_head_writer::write(const http_answer& answer, const wire_options& wire) {
  if (same_lines(answer)) {
    if (wire.date == date_ && wire.connection == connection_ &&
        wire.strict_transport == strict_transport_) {
      return head_;
    }
    head_.resize(lines_end_);
  } else {
    head_.clear();
    append_status(head_, answer, http_head_form);
    append_header_lines(head_, answer, http_head_form);
    lines_end_ = head_.size();
    status_ = answer.status;
    reason_ = answer.reason;
    headers_ = answer.headers;
    body_size_ = answer.body.size();
  }
  append_head_end(head_, wire);
  date_ = wire.date;
  connection_ = wire.connection;
  strict_transport_ = wire.strict_transport;
  return head_;
}

std::string http_date(std::time_t when) {
  std::tm epoch{};  // 1970-01-01, a Thursday: for a moment the C library cannot convert
  epoch.tm_mday = 1;
  epoch.tm_year = 70;
  epoch.tm_wday = 4;
  const std::tm tm = utc_calendar_of(when).value_or(epoch);
  // The usual date is 29 characters; the rest leaves room for a year of more than four digits.
  char text[40];
  // tm_year counts from 1900 and tm_mon from 0, so the fallback prints as "Thu, 01 Jan 1970
  // 00:00:00 GMT".
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                day_abbreviations[tm.tm_wday], tm.tm_mday, month_abbreviations[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace agn

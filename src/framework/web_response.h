// The response as the handlers see it: content text, sending at once, redirects.
#pragma once

#include <string>
#include <string_view>

namespace agn {

class web_response {
 public:
  void set_content(std::string text) { content_ = std::move(text); }
  const std::string& content() const { return content_; }
  // The content emptied, for a page to be written into it.
  std::string& content_to_write() {
    content_.clear();
    return content_;
  }

  // The content exchanged with other: an answer that sends the page's bytes as they are takes
  // them without a copy, and gives its own buffer for the next request's page.
  void swap_content(std::string& other) { content_.swap(other); }

  // Marks the answer as sent: nothing is sent again when the handler returns.
  void send_response() { sent_ = true; }

  // The web server's redirect to an 8-bit address; nothing else is sent for the request.
  void send_redirect(std::string address) {
    redirect_ = std::move(address);
    sent_ = true;
  }
  // The same, the address written by the caller into the emptied text it is given; the
  // response counts as sent from then on.
  std::string& redirect_to_write() {
    redirect_.clear();
    sent_ = true;
    return redirect_;
  }

  // The handler answered with its failure page; the message is for the host's error log.
  void mark_failure(std::string message) {
    failure_ = std::move(message);
    failed_ = true;
  }
  bool failed() const { return failed_; }
  const std::string& failure_message() const { return failure_; }

  // The name of the action item that ran (a static name of the route table).
  void set_action(std::string_view name) { action_ = name; }
  std::string_view action() const { return action_; }

  bool sent() const { return sent_; }

  // Back to a fresh response, keeping the memory of its texts for the next request.
  void reset() {
    content_.clear();
    redirect_.clear();
    failure_.clear();
    action_ = {};
    sent_ = false;
    failed_ = false;
  }
  bool is_redirect() const { return !redirect_.empty(); }
  const std::string& redirect_location() const { return redirect_; }

 private:
  std::string content_;
  std::string redirect_;
  std::string failure_;
  std::string_view action_;
  bool sent_ = false;
  bool failed_ = false;
};

}  // namespace agn

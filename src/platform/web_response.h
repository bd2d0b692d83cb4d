// The response as the handlers see it: content text, sending at once, redirects.
#pragma once

#include <string>

namespace agn {

class web_response {
 public:
  void set_content(std::string text) { content_ = std::move(text); }
  const std::string& content() const { return content_; }

  // Marks the answer as sent: nothing is sent again when the handler returns.
  void send_response() { sent_ = true; }

  // The web server's redirect to an 8-bit address; nothing else is sent for the request.
  void send_redirect(std::string address) {
    redirect_ = std::move(address);
    sent_ = true;
  }

  bool sent() const { return sent_; }
  bool is_redirect() const { return !redirect_.empty(); }
  const std::string& redirect_location() const { return redirect_; }

 private:
  std::string content_;
  std::string redirect_;
  bool sent_ = false;
};

}  // namespace agn

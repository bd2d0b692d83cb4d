// The extension's exception hierarchy: every failure that a launch handler catches derives
// from agn::error; anything else thrown passes on to the platform's status-500 answer.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace agn {

class error : public std::runtime_error {
 public:
  explicit error(const std::string& message) : std::runtime_error(message), message_(message) {}

  // The whole message: what() stops at a NUL that request text may have brought in.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The silent abort: ends a handler's steps without a message of its own (the caller has
// already written what the page must say).
class silent_abort : public error {
 public:
  silent_abort() : error("Operation aborted") {}
};

// The host ran short of descriptors or memory while opening a site file: a fault of the
// host, not of the site, so never an agn::error that a launch turns into a "not found" page.
// The application answers it 503 with Retry-After.
class host_resource_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message of any failure, whole for the extension's own.
inline std::string message_of(const std::exception& failure) {
  if (const auto* own = dynamic_cast<const error*>(&failure)) return own->message();
  return failure.what();
}

}  // namespace agn

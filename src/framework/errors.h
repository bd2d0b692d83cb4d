// The extension's exception hierarchy: every failure that a launch handler catches derives
// from agn::error; anything else thrown passes on to the framework's status-500 answer
// (platform/host_resource_error.h holds the one failure of the host's own).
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

// The message of any failure, whole for the extension's own.
inline std::string message_of(const std::exception& failure) {
  if (const auto* own = dynamic_cast<const error*>(&failure)) return own->message();
  return failure.what();
}

}  // namespace agn

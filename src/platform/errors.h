// The extension's exception hierarchy: every failure that a launch handler catches derives
// from agn::error; anything else thrown passes on to the platform's status-500 answer.
#pragma once

#include <stdexcept>
#include <string>

namespace agn {

class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The silent abort: ends a handler's steps without a message of its own (the caller has
// already written what the page must say).
class silent_abort : public error {
 public:
  silent_abort() : error("Operation aborted") {}
};

}  // namespace agn

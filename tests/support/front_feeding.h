// The request front's cases fed as the server's reads would bring them: each row's bytes whole, a
// byte at a time and seven bytes at a time, each read with everything received and not yet
// taken, and what the row expects checked at every one of the three. Header only: the front
// lives in the hosts' library, which the support library does not link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hosts/http/request_front.h"

namespace agn::testing {

struct feeding_row {
  std::string name;
  std::string raw;
  request_front::state final_state;
  int refusal = 0;
  // For a request taken: the bytes it left (the next request's, or unread), and the version the
  // module sees; each checked when given.
  std::optional<std::size_t> left = std::nullopt;
  std::optional<unsigned> version = std::nullopt;
};

// Feeds raw to a front with limits in reads of step bytes until it takes a request, refuses,
// or has been given everything.
struct feeding {
  request_front::state final_state;
  int refusal;
  std::size_t left;
  unsigned version;
};
inline feeding feed_in_steps(const front_limits& limits, std::string_view raw, std::size_t step) {
  using state = request_front::state;
  request_front front(limits);
  std::string pending;
  std::size_t sent = 0;
  while (true) {
    const std::size_t n = std::min(step, raw.size() - sent);
    pending.append(raw.substr(sent, n));
    sent += n;
    pending.erase(0, front.feed(pending));
    const state now = front.current();
    if (now == state::complete || now == state::refused || sent == raw.size()) {
      return {now, front.refusal(), pending.size() + raw.size() - sent,
              now == state::complete ? front.request().version() : 0};
    }
  }
}

inline void expect_at_every_feeding(std::span<const feeding_row> rows, const front_limits& limits) {
  for (const feeding_row& r : rows) {
    for (const std::size_t step : {r.raw.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(r.name + ", step " + std::to_string(step));
      const feeding got = feed_in_steps(limits, r.raw, step);
      EXPECT_EQ(got.final_state, r.final_state);
      EXPECT_EQ(got.refusal, r.refusal);
      if (r.final_state == request_front::state::complete) {
        if (r.left) {
          EXPECT_EQ(got.left, *r.left);
        }
        if (r.version) {
          EXPECT_EQ(got.version, *r.version);
        }
      }
    }
  }
}

}  // namespace agn::testing

// The one port rule that URLs, listen addresses and forwarded headers share.
#include "hosts/common/port_number.h"

#include <gtest/gtest.h>

namespace agn {
namespace {

TEST(PortNumber, OneToFiveDigitsUpTo65535) {
  struct row {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  const row rows[] = {
      {"80", 80},     {"0", 0},   {"65535", 65535}, {"08080", 8080},    {"65536", {}},
      {"000080", {}}, {"", {}},   {"+80", {}},      {"-1", {}},         {"80 ", {}},
      {" 80", {}},    {"8o", {}}, {"99999", {}},    {"4294967376", {}},  // wraps to 80 in 32 bits
  };
  for (const row& r : rows) EXPECT_EQ(port_number(r.text), r.port) << r.text;
}

}  // namespace
}  // namespace agn

/*
 * Sizes the connection limits once from the settings or the descriptor limit, then counts
 * connections per peer network under a lock; each successful take_address needs one give_address.
 */
#include "hosts/http/connection_table.h"

#include <sys/resource.h>

#include <algorithm>

namespace agn::http_serving {

std::size_t connections_from_descriptor_limit() {
  constexpr std::size_t reserve = 128;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  // A limit of 1024 gives 896; at 144 or less the result is 16, so the unsigned subtraction cannot
  // wrap.
  return descriptors > reserve + 16 ? descriptors - reserve : 16;
}

// Members initialise in the header's order, so max_connections must stay declared before those
// derived from it: 1000 gives 250 handshakes and busy from 750.
connection_table::connection_table(const http_server_settings& settings)
    : max_connections(settings.max_connections != 0 ? settings.max_connections
                                                    : connections_from_descriptor_limit()),
      max_handshakes(std::max<std::size_t>(64, max_connections / 4)),
      busy_connections(max_connections - max_connections / 4),
      max_waiting_first(busy_connections),
      per_address_(settings.max_connections_per_address) {}

bool connection_table::take_address(const address_key& key) {
  if (per_address_ == 0) return true;
  std::lock_guard lock(address_mutex_);
  std::size_t& count = per_address_count_[key];
  // A new entry starts at 0 and the share is at least 1 here, so a refusal never leaves an empty
  // entry behind.
  if (count >= per_address_) return false;
  ++count;
  return true;
}

void connection_table::give_address(const address_key& key) {
  if (per_address_ == 0) return;
  std::lock_guard lock(address_mutex_);
  const auto found = per_address_count_.find(key);
  if (found != per_address_count_.end() && --found->second == 0) per_address_count_.erase(found);
}

}  // namespace agn::http_serving

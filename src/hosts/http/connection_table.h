// The HTTP server's connection table: how many connections may be open, in a TLS handshake and
// waiting for their first header, how many are, and each peer network's share (http_server.h
// says the rules). Shared by every worker: the counts are atomic, the share under a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "hosts/common/request_mapping.h"
#include "hosts/http/http_settings.h"

namespace agn::http_serving {

// A peer's network (share_network) as a key of the per-address table.
using address_key = address_range;
struct address_key_hash {
  std::size_t operator()(const address_key& key) const {
    const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    return std::hash<std::string_view>{}(bytes) ^ (key.v6 ? 1 : 0);
  }
};

// Open connections at most when none is set: the descriptor limit less a reserve for the
// listeners, the files the module reads and the logs.
std::size_t connections_from_descriptor_limit();

class connection_table {
 public:
  explicit connection_table(const http_server_settings& settings);

  // From this many open connections on, the header and idle times are the busy ones.
  bool busy() const { return connections.load(std::memory_order_relaxed) >= busy_connections; }
  // Counts a connection from the address; false (and nothing counted) when it has its share.
  bool take_address(const address_key& key);
  void give_address(const address_key& key);

  const std::size_t max_connections;
  const std::size_t max_handshakes;
  const std::size_t busy_connections;
  // Connections that have not sent a whole header yet take this many places at most: the
  // rest of the table is kept for those that have.
  const std::size_t max_waiting_first;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::size_t> waiting_first{0};

 private:
  const std::size_t per_address_;  // 0: no share
  // Open connections per peer network, for those that have one and are no trusted proxy.
  std::mutex address_mutex_;
  std::unordered_map<address_key, std::size_t, address_key_hash> per_address_count_;
};

}  // namespace agn::http_serving

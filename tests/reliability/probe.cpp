// The reliability suite's client for what a load generator cannot do: raw request bytes,
// connections held open or fed a byte a second, keep-alive connections whose next request is
// in flight when the server is told to stop, and a burst of simultaneous clients. Each
// command prints one line of figures; scripts/reliability.sh judges them.
//
//   reliability_probe raw PORT [SECONDS]        stdin's bytes as sent; each answer's status,
//                                               then "closed" or "open"
//   reliability_probe sweep PORT                 stdin's request for every byte (see sweep)
//   reliability_probe hold PORT IDLE SLOW SECONDS
//   reliability_probe stop PORT PID CONNECTIONS TARGET
//   reliability_probe burst PORT CLIENTS TARGET NEEDLE
//   reliability_probe pace PORT SOURCE SECONDS TARGET
//                                               a request every 20 ms, each on a connection of
//                                               its own from the loopback address SOURCE; the
//                                               answers' latency percentiles and the failures
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Connections are Beast streams, so that every read has a deadline.
beast::tcp_stream connect_to(asio::io_context& io, unsigned short port) {
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port});
  return stream;
}

std::string get_request(const std::string& target, bool keep_alive) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + (keep_alive ? "keep-alive" : "close") +
         "\r\n\r\n";
}

void send_all(beast::tcp_stream& stream, const std::string& bytes) {
  ::send(stream.socket().native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

struct answer {
  int status = 0;          // 0: none arrived in time
  bool timed_out = false;  // the connection was still open when the time ran out
  bool retry_after = false;
  std::string body;
};

// The next answer on the connection, or none when it does not come within the time.
answer read_answer(beast::tcp_stream& stream, beast::flat_buffer& buffer, double seconds) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  beast::error_code result = asio::error::would_block;
  stream.expires_after(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { result = ec; });
  auto& io = static_cast<asio::io_context&>(stream.get_executor().context());
  io.restart();
  io.run();
  answer a;
  a.timed_out = result == beast::error::timeout;
  if (result) return a;
  a.status = static_cast<int>(parser.get().result_int());
  a.retry_after = parser.get().count(http::field::retry_after) > 0;
  a.body = std::move(parser.get().body());
  return a;
}

// Whether the peer closes the connection (end of file, reset) within the time.
bool closed_by_peer(beast::tcp_stream& stream, double seconds) {
  char byte;
  beast::error_code result;
  bool done = false;
  stream.expires_after(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  stream.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  auto& io = static_cast<asio::io_context&>(stream.get_executor().context());
  io.restart();
  io.run();
  return done && result && result != beast::error::timeout;
}

int raw(unsigned short port, double seconds) {
  const std::string bytes(std::istreambuf_iterator<char>(std::cin), {});
  asio::io_context io;
  beast::tcp_stream stream = connect_to(io, port);
  send_all(stream, bytes);
  beast::flat_buffer buffer;
  std::string statuses;
  bool open = false;
  for (int i = 0; i < 100; ++i) {
    const answer a = read_answer(stream, buffer, seconds);
    if (a.status == 0) {
      open = a.timed_out;  // a timeout closes the stream: judge by why the read ended
      break;
    }
    statuses += std::to_string(a.status) + " ";
  }
  std::cout << statuses << (open ? "open" : "closed") << "\n";
  return 0;
}

// stdin's request once for every byte 0x00-0xFF, each on its own connection: "@@" stands for
// the byte itself, "##" for its two hexadecimal digits. Counts the answers by status.
int sweep(unsigned short port) {
  const std::string request(std::istreambuf_iterator<char>(std::cin), {});
  std::map<int, int> statuses;
  for (int b = 0; b < 256; ++b) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string bytes;
    for (std::size_t i = 0; i < request.size(); ++i) {
      if (request.compare(i, 2, "@@") == 0) {
        bytes += static_cast<char>(b);
        ++i;
      } else if (request.compare(i, 2, "##") == 0) {
        bytes += hex[b >> 4];
        bytes += hex[b & 15];
        ++i;
      } else {
        bytes += request[i];
      }
    }
    asio::io_context io;
    beast::tcp_stream stream = connect_to(io, port);
    send_all(stream, bytes);
    beast::flat_buffer buffer;
    ++statuses[read_answer(stream, buffer, 2).status];
  }
  for (const auto& [status, count] : statuses)
    std::cout << "status_" << status << " " << count << " ";
  std::cout << "unanswered " << (statuses.count(0) ? statuses[0] : 0) << "\n";
  return 0;
}

// IDLE connections that send nothing and SLOW ones that send a request's header a byte a
// second, for SECONDS; then how many of each the server had closed.
int hold(unsigned short port, int idle, int slow, int seconds) {
  asio::io_context io;
  std::vector<beast::tcp_stream> idle_sockets, slow_sockets;
  int refused = 0;
  for (int i = 0; i < idle + slow; ++i) {
    try {
      (i < idle ? idle_sockets : slow_sockets).push_back(connect_to(io, port));
    } catch (const std::exception&) {
      ++refused;
    }
  }
  const std::string trickle = "GET /ardenocgi/AGnGener.dll/Otra HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  for (int second = 0; second < seconds; ++second) {
    for (beast::tcp_stream& s : slow_sockets) {
      send_all(s, std::string(1, trickle[static_cast<std::size_t>(second) % trickle.size()]));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  int idle_closed = 0, slow_closed = 0;
  for (beast::tcp_stream& s : idle_sockets) idle_closed += closed_by_peer(s, 0.01);
  for (beast::tcp_stream& s : slow_sockets) slow_closed += closed_by_peer(s, 0.01);
  std::cout << "connected " << idle_sockets.size() + slow_sockets.size() << " refused " << refused
            << " idle_closed " << idle_closed << " slow_closed " << slow_closed << "\n";
  return 0;
}

// CONNECTIONS keep-alive connections each answered once; then each sends its next request,
// the server is sent SIGTERM, and every connection waits for its answer.
int stop(unsigned short port, pid_t pid, int connections, const std::string& target) {
  asio::io_context io;
  std::vector<beast::tcp_stream> sockets;
  std::vector<beast::flat_buffer> buffers(static_cast<std::size_t>(connections));
  for (int i = 0; i < connections; ++i) sockets.push_back(connect_to(io, port));
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    send_all(sockets[i], get_request(target, true));
    if (read_answer(sockets[i], buffers[i], 5).status == 0) {
      std::cout << "first answers missing\n";
      return 1;
    }
  }
  const std::string next = get_request(target, true);
  for (beast::tcp_stream& s : sockets) send_all(s, next);
  // The stop comes while the last of these requests still wait in the server's buffers.
  kill(pid, SIGTERM);
  int answered = 0;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    answered += read_answer(sockets[i], buffers[i], 5).status != 0;
  }
  std::cout << "in_flight " << connections << " answered " << answered << " unanswered "
            << connections - answered << "\n";
  return 0;
}

// CLIENTS connections at once, one request each; the count of each status, of answers with
// Retry-After, of connections that got nothing, and of bodies holding NEEDLE.
int burst(unsigned short port, int clients, const std::string& target, const std::string& needle) {
  std::mutex lock;
  std::map<int, int> statuses;
  int retry_after = 0, needle_hits = 0;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      answer a;
      try {
        asio::io_context io;
        beast::tcp_stream stream = connect_to(io, port);
        ++ready;
        while (ready.load() < clients) std::this_thread::yield();
        send_all(stream, get_request(target, false));
        beast::flat_buffer buffer;
        a = read_answer(stream, buffer, 10);
      } catch (const std::exception&) {
        ++ready;
      }
      std::lock_guard<std::mutex> guard(lock);
      ++statuses[a.status];
      retry_after += a.retry_after;
      needle_hits += !needle.empty() && a.body.find(needle) != std::string::npos;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& [status, count] : statuses)
    std::cout << "status_" << status << " " << count << " ";
  std::cout << "retry_after " << retry_after << " needle " << needle_hits << "\n";
  return 0;
}

}  // namespace

namespace {

// A normal client beside hostile ones: one GET at a time, each on a new connection made from
// source, every 20 ms for seconds; a request unanswered within 2 s is a failure. Prints
// "requests N failed F p50_ms X p99_ms Y max_ms Z".
int pace(unsigned short port, const std::string& source, double seconds,
         const std::string& target) {
  asio::io_context io;
  std::vector<double> times;
  int failed = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const std::string request = get_request(target, false);
  while (std::chrono::steady_clock::now() < end) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    try {
      tcp::socket socket(io);
      socket.open(tcp::v4());
      socket.bind(tcp::endpoint{asio::ip::make_address(source), 0});
      // Every blocking step (the connect too) gives up after 2 s.
      const timeval limit{2, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      socket.connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port});
      asio::write(socket, asio::buffer(request));
      beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(socket, buffer, res);
      ok = res.result_int() == 200;
    } catch (const std::exception&) {
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (ok) {
      times.push_back(std::chrono::duration<double, std::milli>(took).count());
    } else {
      ++failed;
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20));
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {
    return times.empty() ? 0.0 : times[std::min(times.size() - 1, std::size_t(q * times.size()))];
  };
  std::printf("requests %zu failed %d p50_ms %.2f p99_ms %.2f max_ms %.2f\n", times.size() + failed,
              failed, at(0.5), at(0.99), times.empty() ? 0.0 : times.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 2 && args[0] == "raw") {
      return raw(static_cast<unsigned short>(std::stoi(args[1])),
                 args.size() > 2 ? std::stod(args[2]) : 2.0);
    }
    if (args.size() == 2 && args[0] == "sweep")
      return sweep(static_cast<unsigned short>(std::stoi(args[1])));
    if (args.size() == 5 && args[0] == "hold") {
      return hold(static_cast<unsigned short>(std::stoi(args[1])), std::stoi(args[2]),
                  std::stoi(args[3]), std::stoi(args[4]));
    }
    if (args.size() == 5 && args[0] == "stop") {
      return stop(static_cast<unsigned short>(std::stoi(args[1])), std::stoi(args[2]),
                  std::stoi(args[3]), args[4]);
    }
    if (args.size() == 5 && args[0] == "burst") {
      return burst(static_cast<unsigned short>(std::stoi(args[1])), std::stoi(args[2]), args[3],
                   args[4]);
    }
    if (args.size() == 5 && args[0] == "pace") {
      return pace(static_cast<unsigned short>(std::stoi(args[1])), args[2], std::stod(args[3]),
                  args[4]);
    }
  } catch (const std::exception& e) {
    std::cerr << "reliability_probe: " << e.what() << "\n";
    return 2;
  }
  std::cerr
      << "usage: reliability_probe raw PORT [SECONDS] | sweep PORT | hold PORT IDLE SLOW SECONDS | "
         "stop PORT PID CONNECTIONS TARGET | burst PORT CLIENTS TARGET NEEDLE | "
         "pace PORT SOURCE SECONDS TARGET\n";
  return 2;
}

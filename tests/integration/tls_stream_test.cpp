// serve's TLS stream against a blocking OpenSSL client on loopback, with socket buffers made
// small and a client that waits before it reads, so that what the server sends cannot go out
// at once: nothing of an answer or of a handshake's flight may be lost, sent twice or sent out
// of order when the socket takes it in pieces.
#include "hosts/http/tls_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "tls_pair.h"

namespace agn {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// Many names, so that the certificate (and the handshake's flight with it) is tens of KiB.
std::string many_names() {
  std::string names = "-addext subjectAltName=";
  for (int i = 0; i < 1500; ++i)
    names += (i ? ",DNS:host" : "DNS:host") + std::to_string(i) + ".example";
  return names;
}

// The client's socket BIO: its first read waits first, so that the server's sends fill the
// socket buffers meanwhile.
struct slow_socket {
  int fd;
  std::chrono::milliseconds first_wait;
  bool waited = false;
};
int slow_read(BIO* bio, char* data, int size) {
  auto& s = *static_cast<slow_socket*>(BIO_get_data(bio));
  if (!s.waited) {
    s.waited = true;
    std::this_thread::sleep_for(s.first_wait);
  }
  const ssize_t got = ::recv(s.fd, data, static_cast<std::size_t>(size), 0);
  return static_cast<int>(got);
}
int slow_write(BIO* bio, const char* data, int size) {
  auto& s = *static_cast<slow_socket*>(BIO_get_data(bio));
  return static_cast<int>(::send(s.fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL));
}
long slow_ctrl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}
int slow_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Connects, shakes hands, sends "hello", reads want bytes and ends with close_notify; what
// it read, or "" when a step failed.
std::string run_client(std::uint16_t port, std::size_t want, std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // A server that stops sending fails the test instead of holding it.
  const timeval patience{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "";
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "slow");
  BIO_meth_set_read(method, slow_read);
  BIO_meth_set_write(method, slow_write);
  BIO_meth_set_ctrl(method, slow_ctrl);
  BIO_meth_set_create(method, slow_create);
  slow_socket state{fd, wait};
  BIO* bio = BIO_new(method);
  BIO_set_data(bio, &state);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, bio, bio);
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, "hello", 5) == 5) {
    char buffer[16384];
    while (got.size() < want) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  BIO_meth_free(method);
  ::close(fd);
  return got;
}

struct server_result {
  bool handshake_ok = false;
  std::string request;
  std::size_t written = 0;
  bool write_ok = false;
  bool ended_with_eof = false;
};

class TlsStream : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("agn-tls-stream-" + std::to_string(::getpid()) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Serves one connection: handshake, one read, the answer (gathered after a session ticket
  // when GetParam()), then a read that should see the client's close_notify.
  server_result serve_one(const tls_pair& pair, const std::string& answer,
                          std::chrono::milliseconds client_wait) {
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file(pair.cert);
    context.use_private_key_file(pair.key, ssl::context::pem);
    SSL_CTX_set_num_tickets(context.native_handle(), 0);
    net::io_context io;
    net::basic_socket_acceptor<tcp, net::io_context::executor_type> acceptor(
        io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    auto client = std::async(std::launch::async,
                             [&] { return run_client(port, answer.size(), client_wait); });
    tls_stream::socket_type socket(io);
    acceptor.accept(socket);
    const int small = 4096;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    socket.non_blocking(true);
    tls_stream stream(std::move(socket), context);

    server_result r;
    char buffer[256];
    stream.async_handshake(ssl::stream_base::server, [&](boost::system::error_code ec) {
      r.handshake_ok = !ec;
      if (ec) return;
      stream.async_read_some(net::buffer(buffer), [&](boost::system::error_code ec2,
                                                      std::size_t n) {
        if (ec2) return;
        r.request.assign(buffer, n);
        if (GetParam()) {
          SSL_new_session_ticket(stream.native_handle());
          stream.gather_next_write();
        }
        net::async_write(stream, net::buffer(answer),
                         [&](boost::system::error_code ec3, std::size_t written) {
                           r.write_ok = !ec3;
                           r.written = written;
                           if (ec3) return;
                           stream.async_read_some(net::buffer(buffer),
                                                  [&](boost::system::error_code ec4, std::size_t) {
                                                    r.ended_with_eof = ec4 == net::error::eof;
                                                  });
                         });
      });
    });
    io.run_for(std::chrono::seconds(20));
    received_ = client.get();
    return r;
  }

  std::filesystem::path folder_;
  std::string received_;
};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
  return text;
}

TEST_P(TlsStream, AnAnswerTheSocketTakesInPiecesArrivesWholeOnceAndInOrder) {
  const tls_pair pair(folder_, "plain");
  if (!pair.made) GTEST_SKIP() << "openssl cannot make a certificate";
  const std::string answer = pattern(3 * 1024 * 1024 + 123);
  const server_result r = serve_one(pair, answer, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.handshake_ok);
  EXPECT_EQ(r.request, "hello");
  EXPECT_TRUE(r.write_ok);
  EXPECT_EQ(r.written, answer.size());
  EXPECT_TRUE(received_ == answer)
      << "received " << received_.size() << " bytes of " << answer.size();
  EXPECT_TRUE(r.ended_with_eof);
}

TEST_P(TlsStream, AHandshakeFlightTheSocketTakesInPiecesIsFinishedBeforeItGoesOn) {
  const tls_pair pair(folder_, "large", many_names());
  if (!pair.made) GTEST_SKIP() << "openssl cannot make a certificate";
  ASSERT_GT(std::filesystem::file_size(pair.cert), 32u * 1024) << "the certificate is too small";
  const std::string answer = pattern(100 * 1024);
  const server_result r = serve_one(pair, answer, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.handshake_ok);
  EXPECT_EQ(r.request, "hello");
  EXPECT_EQ(r.written, answer.size());
  EXPECT_TRUE(received_ == answer)
      << "received " << received_.size() << " bytes of " << answer.size();
  EXPECT_TRUE(r.ended_with_eof);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutATicketGathered, TlsStream, ::testing::Bool());

}  // namespace
}  // namespace agn

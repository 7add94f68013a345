// A small plain-HTTP server on a loopback address, started by a test, for
// code that sends requests: it keeps the raw bytes of every request and
// answers each with the reply the test set.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bramblekey::test {

class HttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::string> headers;  // extra "Name: value" lines
    std::string body;
    // Read the request and never answer (until the server stops).
    bool hang = false;
  };

  // Listens on an ephemeral port of `address` ("127.0.0.1" or "::1").
  explicit HttpServer(std::string address = "127.0.0.1");
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  void reply_with(Reply r);
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (the host in brackets for IPv6) followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The raw bytes (head and body) of each request received so far.
  std::vector<std::string> requests() const;
  // How many connections were accepted.
  size_t connections() const;

 private:
  void serve();
  void handle(int fd);

  std::string address_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Reply reply_;
  std::vector<std::string> requests_;
  size_t connections_ = 0;
  std::thread thread_;
};

}  // namespace bramblekey::test

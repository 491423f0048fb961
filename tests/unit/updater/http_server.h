// A small HTTP/1.1 server on 127.0.0.1 for the updater's tests: fixed replies
// by path, optionally trickled or stalled, and a record of the requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace updater_test {

// The defaults give a plain 200 with a Content-Length, sent in one piece. Tests fill this
// positionally in braces, so the field order matters.
struct Reply {
  int status = 200;
  std::string body;
  bool announce_length = true;  // without it the body ends when the connection closes
  std::size_t stall_after = std::string::npos;  // bytes sent before the server goes quiet for good
  std::size_t chunk = 0;                        // >0: send this many bytes at a time…
  std::chrono::milliseconds chunk_delay{0};     // …with this pause between them
  bool never_answer = false;                    // accept, read, and say nothing
  bool endless = false;                         // the body again and again until the client hangs up
};

class HttpServer {
 public:
  HttpServer() {
    // addr is zeroed, so the port is 0 and the kernel picks a free one, which getsockname reads
    // back.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // stop_ plus notify_all wakes every pause(). The acceptor is joined before the workers, because
  // it is the only code that adds to workers_.
  ~HttpServer() {
    stop_ = true;
    cv_.notify_all();
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }
  // Each request's first line and headers, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms poll lets the loop see stop_ even while no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      // One thread per connection, joined only by the destructor.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits, but wakes when the server stops.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // Returns early once stop_ is set, so stalls and delays end as soon as the server shuts down.
    cv_.wait_for(lock, d, [this] { return stop_.load(); });
  }

  bool send_all(int fd, const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
      // MSG_NOSIGNAL turns a hung-up client into an error instead of SIGPIPE. The false result
      // ends the endless loop.
      const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    // Reads only up to the blank line that ends the headers; any request body is ignored.
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    // The second word of the request line, with the query left in: "GET /latest.json HTTP/1.1"
    // gives "/latest.json".
    const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply r;
    {
      std::lock_guard lock(mu_);
      // Every request is logged, including those to unrouted paths, which get a 404 with an empty
      // body.
      requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
      const auto it = routes_.find(path);
      if (it != routes_.end())
        r = it->second;
      else
        r.status = 404;
    }
    if (r.never_answer) {
      while (!stop_) pause(std::chrono::milliseconds(50));
      ::close(fd);
      return;
    }
    // Connection: close lets a client read a body without a length until the socket closes.
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (r.announce_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "\r\n";
    send_all(fd, out);
    const std::size_t stop_at = std::min(r.stall_after, r.body.size());
    // chunk 0 sends everything up to stop_at in one step. An empty body sends nothing, because
    // stop_at is 0.
    const std::size_t step = r.chunk ? r.chunk : r.body.size();
    for (std::size_t at = 0; at < stop_at && !stop_; at += step) {
      send_all(fd, r.body.substr(at, std::min(step, stop_at - at)));
      if (r.chunk_delay.count()) pause(r.chunk_delay);
    }
    while (r.endless && !stop_ && send_all(fd, r.body)) {
    }
    // A stalled reply keeps the socket open until the server stops, so the client sees silence
    // rather than a close.
    if (r.stall_after != std::string::npos)
      while (!stop_) pause(std::chrono::milliseconds(50));
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace updater_test

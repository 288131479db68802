/*
 * Takes a single upload on a loopback port that the kernel picks and reads it at a controlled
 * pace, so that a test can make the sender stall. The constructor opens the listener and starts a
 * thread on serve(); the test then sends one request to url() and reads body_bytes_read(), an
 * atomic count shared with that thread. The destructor closes the listener and joins the thread.
 */
#pragma once
// A one-connection HTTP server on a plain socket for the cases a library server cannot stage:
// reading a request body slowly, with a pause in the middle, before answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace quorvy::test {

class SlowReadingServer {
  public:
    // Reads `before_pause` body bytes, waits `pause`, reads the rest, then answers 200.
    SlowReadingServer(std::size_t before_pause, std::chrono::milliseconds pause)
        : before_pause_(before_pause), pause_(pause) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // A small receive buffer, so that the client's sending really stalls in the pause.
        const int small = 16 * 1024;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // The port stays 0 in the zeroed address, so bind picks a free one and getsockname writes
        // it back for url().
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because serve() uses the listener at once.
        thread_ = std::thread([this] { serve(); });
    }
    // On Linux the shutdown makes an accept that is still waiting return with an error, so serve()
    // ends even if no client came. Once a client was accepted, the join waits out the pause.
    ~SlowReadingServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::size_t body_bytes_read() const { return body_read_; }

  private:
    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        std::size_t length = 0;
        if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
            length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
        }
        if (head.find("Expect: 100-continue") != std::string::npos) {
            send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        char buffer[4096];
        bool paused = false;
        while (body_read_ < length) {
            // Checked before each read of at most 4096 bytes; a body no longer than before_pause_
            // ends the loop before any pause.
            if (!paused && body_read_ >= before_pause_) {
                std::this_thread::sleep_for(pause_);
                paused = true;
            }
            const std::size_t want = std::min(sizeof buffer, length - body_read_.load());
            const auto got = ::recv(fd, buffer, want, 0);
            if (got <= 0) break;
            body_read_ += static_cast<std::size_t>(got);
        }
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(fd);
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    static void send_all(int fd, const std::string& text) {
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    int listener_ = -1;
    int port_ = 0;
    std::size_t before_pause_;
    std::chrono::milliseconds pause_;
    std::atomic<std::size_t> body_read_{0};
    std::thread thread_;
};

}  // namespace quorvy::test

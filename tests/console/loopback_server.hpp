// A one-thread HTTP server on 127.0.0.1 for tests: records each request and answers with a
// fixed status and body, or never answers at all.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct CapturedRequest {
    std::string head; // request line and headers
    std::string body;

    // Both the head and the name are lower-cased, so the lookup ignores case. The key starts with
    // CRLF, so a name matches only at the start of a line and never in the request line.
    // "<absent>" lets a test tell a missing header from an empty one.
    std::string header(const std::string& name) const {
        std::string lower_head;
        for (char c : head)
            lower_head += char(std::tolower(static_cast<unsigned char>(c)));
        std::string key = "\r\n";
        for (char c : name)
            key += char(std::tolower(static_cast<unsigned char>(c)));
        key += ":";
        auto pos = lower_head.find(key);
        if (pos == std::string::npos) return "<absent>";
        auto start = pos + key.size();
        while (start < head.size() && head[start] == ' ')
            ++start;
        // Positions match in both strings because lower-casing is byte for byte; reading from head
        // keeps the value's own case. handle() leaves the last header's CRLF in head, so the final
        // header has an end too.
        auto end = head.find("\r\n", start);
        return head.substr(start, end - start);
    }
};

class LoopbackServer {
  public:
    // Port 0 lets the kernel pick a free port, and getsockname reads it back for base_url(). The
    // socket listens before the constructor returns, so a client can connect at once.
    LoopbackServer(int status, std::string body, bool answer = true)
        : status_(status), body_(std::move(body)), answer_(answer) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started in the body, not the initializer list, because serve() uses mutex_ and
        // requests_, which are declared after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread polls fd_ until it ends, so the join must come before the close.
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<CapturedRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit bounds how long an idle server takes to notice stop_.
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }

    // True means at least one byte was appended; stop, error and a closed peer all give false, and
    // handle() then drops the request unrecorded.
    bool read_some(int c, std::string& data) {
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            int rc = ::poll(&p, 1, 20);
            if (rc == 0) continue;
            if (rc < 0) return false;
            char buf[4096];
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }

    void handle(int c) {
        std::string data;
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
            if (!read_some(c, data)) return;
        CapturedRequest req;
        req.head = data.substr(0, head_end + 2);
        std::size_t length = 0;
        std::string cl = req.header("Content-Length");
        if (cl != "<absent>") length = std::stoul(cl);
        while (data.size() < head_end + 4 + length)
            if (!read_some(c, data)) return;
        req.body = data.substr(head_end + 4, length);
        {
            std::lock_guard lock(mutex_);
            // Recorded before the reply goes out, so a client that has its answer finds the
            // request in requests().
            requests_.push_back(req);
        }
        // Holding the connection open forces the client to run into its own timeout.
        if (!answer_) {
            while (!stop_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                            " X\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nConnection: close\r\n\r\n" + body_;
        (void)!::write(c, reply.data(), reply.size());
    }

    int status_;
    std::string body_;
    bool answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<CapturedRequest> requests_;
};

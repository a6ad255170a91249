// A scripted RESP server on loopback for the shapes a real Redis will not give (module
// types, odd replies, a server that stops answering, replies split at every byte). Each
// accepted connection runs on its own thread; the script maps one command to the raw
// bytes to answer, or to nothing to stay silent.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/resp/reply.hpp"

namespace ql::test {

// The script is called from the session threads, so with several connections open it can run
// concurrently and must guard any state it shares.
class RespPeer {
public:
    using Script = std::function<std::optional<std::string>(const std::vector<std::string>& command)>;

    // `byte_by_byte`: every answer is written one byte per send, with a pause.
    explicit RespPeer(Script script, bool byte_by_byte = false)
        : script_(std::move(script)), byte_by_byte_(byte_by_byte) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the system picks a free one; getsockname then reads it back for
        // port(). The acceptor starts last, once the listener is ready.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The acceptor is joined first so that sessions_ can no longer grow while it is walked.
    // Sessions see stopping_ between polls, so one that is inside the script or still sending an
    // answer finishes that first.
    ~RespPeer() {
        stopping_ = true;
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (std::thread& t : sessions_) {
            t.join();
        }
        ::close(listener_);
    }
    RespPeer(const RespPeer&) = delete;
    RespPeer& operator=(const RespPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    // Counts every connection accepted so far, including those already closed.
    [[nodiscard]] int connections() const noexcept { return accepted_; }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            // The 20 ms limit bounds how long the loop can take to notice stopping_; a blocking
            // accept would leave the destructor waiting for another client.
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            ++accepted_;
            std::lock_guard lock(mutex_);
            sessions_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        // Without this, Nagle's algorithm could hold back small writes and merge them, which would
        // undo the splitting that byte_by_byte_ is there to produce.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Lives as long as the connection, so a command split over several reads is completed by
        // later feeds.
        resp::ReplyParser parser;
        char buf[4096];
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            bool garbage = false;
            // One read may carry several pipelined commands, so the parser is drained before
            // polling again. An error from next() ends the connection, while an empty result means
            // that more bytes are needed.
            while (true) {
                auto next = parser.next();
                if (!next) {
                    garbage = true;  // not RESP (a TLS ClientHello…): hang up
                    break;
                }
                if (!*next) {
                    break;
                }
                std::vector<std::string> words;
                for (const resp::Reply& w : (*next)->elements) {
                    words.push_back(w.text);
                }
                const auto answer = script_(words);
                if (!answer) {
                    // Silence applies to this command alone: the connection stays open and the
                    // next command is still put to the script.
                    continue;
                }
                if (byte_by_byte_) {
                    for (const char c : *answer) {
                        ::send(fd, &c, 1, MSG_NOSIGNAL);
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                } else {
                    ::send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
                }
            }
            if (garbage) {
                break;
            }
        }
        ::close(fd);
    }

    Script script_;
    bool byte_by_byte_ = false;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> sessions_;
};

}  // namespace ql::test

#pragma once

// The admin listener: health, readiness and metrics for operators, on an acceptor and a thread
// of its own, so it shares nothing with the main listener or its event loops. Its requests write
// no log line of any kind.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace admin {

namespace net = boost::asio;

// The answer to one admin request: GET or HEAD of /healthz, /readyz or /metrics.
struct Answer {
    int status = 200;
    std::string contentType;
    std::string body;
    bool allowGet = false;  // 405: the answer names the methods the path takes
};
Answer Route(std::string_view method, std::string_view target);

class AdminServer {
public:
    // Binds ADDRESS (an IP literal) and PORT; on failure gives null and the listener's error
    // text in ERROR.
    static std::unique_ptr<AdminServer> Listen(std::string_view address, std::uint16_t port,
                                               std::string& error);
    ~AdminServer();
    AdminServer(const AdminServer&) = delete;
    AdminServer& operator=(const AdminServer&) = delete;

    // Serves on the admin thread until the server is destroyed.
    void Start();
    std::uint16_t Port() const { return port_; }
    // "127.0.0.1:9100" or "[::1]:9100".
    const std::string& Address() const { return address_; }

private:
    AdminServer() = default;

    net::io_context io_{1};
    std::unique_ptr<net::ip::tcp::acceptor> acceptor_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::string address_;
};

}  // namespace admin

#pragma once

// One HTTP/1.1 exchange over loopback from a chosen source address, for tests that serve a real
// engine: the request goes out as written, the answer is read up to its Content-Length.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testutil {

struct HttpAnswer {
    int status = 0;                              // 0: no answer came
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// True when this host has an IPv6 loopback address to bind.
inline bool HasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// Connects from SOURCE (a literal IPv4 or IPv6 loopback address) to the same family's loopback
// address on PORT, sends REQUEST and reads one answer, waiting at most ten seconds per read.
inline HttpAnswer Exchange(std::string_view source, std::uint16_t port, std::string_view request) {
    HttpAnswer answer;
    const bool v6 = source.find(':') != std::string_view::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return answer;
    }
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_storage from{}, to{};
    socklen_t size = 0;
    const std::string sourceText(source);
    if (v6) {
        auto* f = reinterpret_cast<sockaddr_in6*>(&from);
        auto* t = reinterpret_cast<sockaddr_in6*>(&to);
        f->sin6_family = t->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, sourceText.c_str(), &f->sin6_addr);
        t->sin6_addr = in6addr_loopback;
        t->sin6_port = htons(port);
        size = sizeof(sockaddr_in6);
    } else {
        auto* f = reinterpret_cast<sockaddr_in*>(&from);
        auto* t = reinterpret_cast<sockaddr_in*>(&to);
        f->sin_family = t->sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceText.c_str(), &f->sin_addr);
        t->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t->sin_port = htons(port);
        size = sizeof(sockaddr_in);
    }
    std::string got;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), size) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), size) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        const auto fill = [&] {
            char chunk[16384];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                got.append(chunk, static_cast<std::size_t>(n));
            }
            return n > 0;
        };
        std::size_t end;
        while ((end = got.find("\r\n\r\n")) == std::string::npos && fill()) {
        }
        if (end != std::string::npos && got.size() > 12) {
            answer.status = std::stoi(got.substr(9, 3));
            for (std::size_t pos = got.find("\r\n") + 2; pos < end;) {
                const std::size_t eol = got.find("\r\n", pos);
                const std::string line = got.substr(pos, eol - pos);
                const std::size_t colon = std::min(line.find(':'), line.size());
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                answer.headers[name] = line.substr(std::min(colon + 2, line.size()));
                pos = eol + 2;
            }
            const auto length = answer.headers.find("content-length");
            const std::size_t want =
                length == answer.headers.end() ? 0 : std::stoul(length->second);
            while (got.size() - end - 4 < want && fill()) {
            }
            answer.body = got.substr(end + 4, want);
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace testutil

#pragma once

// Fixture for coroutine tests: one io_context run by the test's own thread.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace rendezvous_test {

namespace net = boost::asio;
using net::awaitable;

class Loop : public ::testing::Test {
public:
    // Runs task to its end on ctx_, failing the test when it takes longer than timeout. Other
    // coroutines spawned on ctx_ run alongside it.
    void Run(awaitable<void> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        bool done = false;
        std::exception_ptr error;
        net::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e) {
            done = true;
            error = e;
        });
        RunUntil([&] { return done; }, timeout);
        ASSERT_TRUE(done) << "timed out";
        if (error) {
            std::rethrow_exception(error);
        }
    }

    // Runs ctx_ until ready() holds or timeout passes.
    template <class Pred>
    void RunUntil(Pred ready, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        ctx_.restart();
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            if (ctx_.run_one_for(std::chrono::milliseconds(10)) == 0 && ctx_.stopped()) {
                ctx_.restart();
            }
        }
    }

    // Runs every handler that is ready now, and those they make ready.
    void Drain() {
        ctx_.restart();
        ctx_.poll();
    }

    // Starts task on ctx_; an exception in it fails the test.
    void Spawn(awaitable<void> task) {
        net::co_spawn(ctx_, std::move(task), [](std::exception_ptr e) {
            if (e) {
                ADD_FAILURE() << "coroutine ended with an exception";
            }
        });
    }

    net::io_context ctx_;
    std::vector<std::string> log_;
};

// Lets every other ready handler run once.
inline awaitable<void> Yield() {
    auto executor = co_await net::this_coro::executor;
    co_await net::post(executor, net::use_awaitable);
}

}  // namespace rendezvous_test

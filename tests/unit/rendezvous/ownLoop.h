#pragma once

// Fixture for tests of what lives on the process's loops (a fan-out's members, a parked wait):
// one loop of its own, set as the process's loops and driven by the test's own thread.

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "rendezvous/loops.h"

namespace rendezvous_test {

class OwnLoop : public ::testing::Test {
protected:
    OwnLoop() {
        rendezvous::SetLoops(&loops_);
        rendezvous::SetCurrentLoop(0);
    }
    ~OwnLoop() override {
        rendezvous::SetCurrentLoop(-1);
        rendezvous::SetLoops(nullptr);
    }

    boost::asio::io_context& Context() { return loops_.At(0); }
    // Runs every handler that is ready now, and those they make ready.
    void Drain() {
        Context().restart();
        Context().poll();
    }

    rendezvous::Loops loops_{1};
};

}  // namespace rendezvous_test

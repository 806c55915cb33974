#pragma once

// The process's event loops: one io_context per core, each run by one thread of its own. What
// lives on a loop (a connection, its workers, its place in a fan-out) is touched by that thread
// only, so it needs no strand.

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "rendezvous/timerWheel.h"

namespace rendezvous {

class Loops {
public:
    explicit Loops(std::size_t count);
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    std::size_t Count() const { return contexts_.size(); }
    boost::asio::io_context& At(std::size_t i) { return *contexts_[i]; }
    // Loop i's deadlines (pings, read and write deadlines of its connections).
    TimerWheel& Wheel(std::size_t i) { return *wheels_[i]; }

    // Runs loop i on the calling thread until it is stopped; the thread is loop i meanwhile, and
    // its wheel is ThisLoopWheel().
    void Run(std::size_t i);

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    // Destroyed before the contexts: each lets go of the entries still on it, which the
    // contexts' pending work then destroys.
    std::vector<std::unique_ptr<TimerWheel>> wheels_;
};

// The loops fan-outs post to, set once before the first fan-out is joined (tests may set their
// own while nothing of the previous set is in use). Null until set.
void SetLoops(Loops* loops);
Loops* CurrentLoops();

// Binds the calling thread to the i-th (counting round) of the CPUs the process could run on
// when the first loops were made. A server's loop threads are bound so: a loop left free to move
// is often woken onto the CPU of the loop that woke it, and the two then take turns on one CPU
// while another idles (a publish to subscribers on two loops reached the last of them half again
// as late). Does nothing when the set cannot be read.
void BindThisThreadToCpu(std::size_t i);
// Lets the calling thread run on all of those CPUs again: a thread started by a bound loop
// thread inherits its one CPU.
void UnbindThisThread();

// Index of the loop the calling thread runs, or -1 on any other thread.
int CurrentLoop();
// Marks the calling thread as running loop i (Run does it); -1 unmarks it. For tests that run a
// loop's context by hand.
void SetCurrentLoop(int i);

}  // namespace rendezvous

#include "rendezvous/loops.h"

#include <atomic>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <sched.h>

namespace rendezvous {

namespace {

std::atomic<Loops*> loopsInUse{nullptr};
thread_local int thisLoop = -1;

// The CPUs the process may run on, read once, before any thread is bound (the loops are made
// first); empty when the set cannot be read.
const cpu_set_t& processCpus() {
    static const cpu_set_t cpus = [] {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) != 0) {
            CPU_ZERO(&set);
        }
        return set;
    }();
    return cpus;
}

}  // namespace

void BindThisThreadToCpu(std::size_t i) {
    const cpu_set_t& allowed = processCpus();
    const int count = CPU_COUNT(&allowed);
    if (count == 0) {
        return;
    }
    std::size_t wanted = i % static_cast<std::size_t>(count);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed) && wanted-- == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            (void)sched_setaffinity(0, sizeof one, &one);
            return;
        }
    }
}

void UnbindThisThread() {
    const cpu_set_t& allowed = processCpus();
    if (CPU_COUNT(&allowed) > 0) {
        (void)sched_setaffinity(0, sizeof allowed, &allowed);
    }
}

Loops::Loops(std::size_t count) {
    (void)processCpus();
    contexts_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // One thread per context: Asio may skip the locking it needs for several.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        // The services a connection uses (the reactor with its own descriptors, sockets, timers,
        // strands) are made now: made by the first connection, at the open-file limit, they
        // would fail, and every connection with them.
        boost::asio::ip::tcp::socket socket(boost::asio::make_strand(*contexts_.back()));
        boost::asio::steady_timer timer(*contexts_.back());
        wheels_.push_back(std::make_unique<TimerWheel>(contexts_.back()->get_executor()));
    }
}

void Loops::Run(std::size_t i) {
    SetCurrentLoop(static_cast<int>(i));
    SetThisLoopWheel(wheels_[i].get());
    // A loop with nothing on it yet waits for the connections the acceptor hands it.
    auto keep = boost::asio::make_work_guard(*contexts_[i]);
    contexts_[i]->run();
    SetThisLoopWheel(nullptr);
    SetCurrentLoop(-1);
}

void SetLoops(Loops* loops) {
    loopsInUse.store(loops, std::memory_order_release);
}

Loops* CurrentLoops() {
    return loopsInUse.load(std::memory_order_acquire);
}

int CurrentLoop() {
    return thisLoop;
}

void SetCurrentLoop(int i) {
    thisLoop = i;
}

}  // namespace rendezvous

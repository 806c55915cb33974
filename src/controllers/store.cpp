#include "controllers/store.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "controllers/localStore.h"
#include "rendezvous/loops.h"

namespace controllers {

namespace {

// Named by UseStore before any loop or the admin listener runs; read only afterwards.
ChannelStore* chosen = nullptr;

}  // namespace

ChannelStore& Store() {
    if (chosen != nullptr) {
        return *chosen;
    }
    return LocalChannels();
}

void UseStore(ChannelStore& store) {
    chosen = &store;
}

// At the lowest priority, so that on a busy machine the event loops get the CPUs first and a long
// listing delays no publish.
net::thread_pool& ListingThread() {
    static auto* pool = [] {
        auto* made = new net::thread_pool(1);
        net::post(*made, [] {
            rendezvous::UnbindThisThread();  // started by a loop thread, bound to its CPU
            (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        });
        return made;
    }();
    return *pool;
}

}  // namespace controllers

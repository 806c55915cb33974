/*
 * Starts the ping ticker on the calling loop's wheel, so a loop must exist on this thread.
 */
#include "ticker/runTicker.h"

#include "ticker/ticker.h"

namespace ticker {

std::shared_ptr<rendezvous::Ticker> RunTicker() {
    return rendezvous::StartTicker(*rendezvous::ThisLoopWheel(),
                                   std::chrono::seconds(pingInterval));
}

}  // namespace ticker

#include "ticker/runTicker.h"

#include "ticker/ticker.h"

namespace ticker {

std::shared_ptr<rendezvous::Ticker> RunTicker(const boost::asio::any_io_executor& executor) {
    return rendezvous::StartTicker(executor, std::chrono::seconds(pingInterval));
}

}  // namespace ticker

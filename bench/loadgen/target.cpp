/*
 * Keeps the differences between the servers in stateless functions of Target. Switchboard and Bun
 * behave alike in all of them except ParseTarget, so nchan is the one special case.
 * ListenersFromShow joins ListenerKey with JsonInt to turn an answer into a count.
 */
#include "target.h"

#include "wire.h"

namespace loadgen {

std::optional<Target> ParseTarget(std::string_view name) {
    if (name == "switchboard") {
        return Target::Switchboard;
    }
    if (name == "nchan") {
        return Target::Nchan;
    }
    if (name == "bun") {
        return Target::Bun;
    }
    return std::nullopt;
}

bool PreparesChannels(Target target) {
    return target != Target::Nchan;
}

std::string PickChannelId(std::uint64_t runId, int channel) {
    // The underscore keeps the numbers apart: run 1 channel 23 gives lg1_23 and run 12 channel 3
    // gives lg12_3, which would otherwise both be lg123.
    return "lg" + std::to_string(runId) + "_" + std::to_string(channel);
}

ChannelPaths PathsFor(Target target, std::string_view publisherKey,
                      std::string_view subscriberKey) {
    std::string pub(publisherKey);
    std::string sub(subscriberKey);
    if (target == Target::Nchan) {
        // The publisher location answers GET with the channel's info.
        return {"/pub/" + pub, "/pub/" + pub, "/sub/" + sub};
    }
    return {"/channel/publish/" + pub, "/channel/show/" + pub, "/channel/subscribe/" + sub};
}

std::string_view ShowHeaders(Target target) {
    // The CRLF belongs to the value because FormatRequest inserts it verbatim.
    return target == Target::Nchan ? "Accept: application/json\r\n" : "";
}

std::string_view ListenerKey(Target target) {
    return target == Target::Nchan ? "subscribers" : "listeners";
}

std::optional<std::int64_t> ListenersFromShow(Target target, int status, std::string_view body) {
    // Must come before the general status check, which would turn this zero into "unknown".
    if (target == Target::Nchan && status == 404) {
        return 0;
    }
    if (status != 200) {
        return std::nullopt;
    }
    // Still nullopt when a 200 body lacks the member.
    return JsonInt(body, ListenerKey(target));
}

bool ListenerCountIsExact(Target target) {
    return target != Target::Nchan;
}

bool PublishAccepted(Target target, int status) {
    if (target == Target::Nchan) {
        // 201: delivered to the channel's subscribers; 202: the channel had none.
        return status == 201 || status == 202;
    }
    return status == 200;
}

}  // namespace loadgen

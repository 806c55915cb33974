#pragma once

// The JSON forms of channels: one channel and the channel list.

#include <string>
#include <vector>

#include "models/channelView.h"

namespace models {

// {"publisher_token":…,"subscriber_token":…,"subscriber_message_hook_url":…,"tag":…,"listeners":…}
std::string ChannelJSON(const ChannelView& ch);
// {"channels":[…]} or {"channels":null} when the list is empty.
std::string ChannelsJSON(const std::vector<ChannelView>& channels);

}  // namespace models

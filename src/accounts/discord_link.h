#pragma once
// The open connection to the local Discord client kept between detections.
namespace tolvane {

class DiscordLink {
public:
    virtual ~DiscordLink() = default;
};

}  // namespace tolvane

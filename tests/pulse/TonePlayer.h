#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tarvo::test {

// A test's own player: a 440 Hz tone at half of full scale into the default output of the sound
// server the environment names, from a stream of this process that keeps `buffered` of sound
// queued. It keeps account of what it failed to deliver. A player starved on a busy machine runs
// dry, and the sink plays silence in its place: that is the player's loss, not the recorder's.
// The account comes from the server's own timing reports (what the sink has played of the
// stream against the time that passed), so it holds however late this process itself runs.
class TonePlayer {
public:
    using Clock = std::chrono::steady_clock;  // the recorder's host clock
    // Its application.name on the server, to choose its sound by.
    static constexpr const char* kApplicationName = "tarvo test tone";

    // Returns once the tone plays. Without `buffered`, the server's default (about 2 s), as a
    // player that asks for nothing keeps.
    explicit TonePlayer(std::optional<std::chrono::milliseconds> buffered);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // The silence the sink played in the tone's place between two host times, as the server's
    // reports tell it (to within a few milliseconds).
    std::chrono::milliseconds silenceBetween(Clock::time_point from, Clock::time_point to) const;
    // How often the stream ran dry between two host times (as the server reported it).
    int underrunsBetween(Clock::time_point from, Clock::time_point to) const;
    // What the player lost between two host times, for a test's message.
    std::string lossBetween(Clock::time_point from, Clock::time_point to) const;

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

}  // namespace tarvo::test

// Which pictures a recording through the portal starts with: the picture kept from before the
// start, the desktop's first ones that arrive just after it, or a copy of a still screen. The
// times are scripted here; the real desktop's are in PortalRecordingTest.

#include "platform/portal/PictureHandOver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using tarvo::MediaTime;
using tarvo::PixelBuffer;
using tarvo::portal::LentPicture;
using tarvo::portal::PictureHandOver;
using tarvo::portal::PixelOrder;

namespace {

constexpr int kSide = 4;
const MediaTime kStart = MediaTime::make(10, 1);
const MediaTime kInterval = MediaTime::make(1, 30);

MediaTime ms(int64_t milliseconds) { return kStart + MediaTime::make(milliseconds, 1000); }

// A picture whose every byte is `id`, so the sink can tell which one it got.
std::vector<uint8_t> pictureBytes(uint8_t id) { return std::vector<uint8_t>(kSide * kSide * 4, id); }

LentPicture lent(const std::vector<uint8_t>& bytes, MediaTime time)
{
    return LentPicture{bytes.data(), kSide, kSide, kSide * 4, PixelOrder::bgrx, time};
}

struct Handed {
    MediaTime time;
    uint8_t id;
    friend bool operator==(const Handed&, const Handed&) = default;
};

void PrintTo(const Handed& h, std::ostream* os) { *os << "picture " << int(h.id) << " at " << (h.time - kStart).seconds() << " s"; }

// After the start: a picture from the desktop (id > 0) or a tick (id 0), at `at`.
struct Event {
    int64_t at;  // ms from the start
    uint8_t id;
};

struct Case {
    const char* name;
    uint8_t kept;  // picture kept before the start; 0: none
    std::vector<Event> events;
    std::vector<Handed> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FirstPictures : public ::testing::TestWithParam<Case> {};

// The desktop stamps a picture with its commit time and it arrives a few milliseconds later,
// so a picture of the screen as it was at the start can arrive after the start.
INSTANTIATE_TEST_SUITE_P(
    PortalStart, FirstPictures,
    ::testing::Values(
        Case{"committedBeforeTheStartReplacesTheKeptOne", 1, {{-3, 2}, {40, 3}}, {{ms(0), 2}, {ms(40), 3}}},
        Case{"committedAtTheStartReplacesTheKeptOne", 1, {{0, 2}}, {{ms(0), 2}}},
        Case{"committedJustAfterTheStartReplacesTheKeptOne", 1, {{33, 0}, {2, 2}}, {{ms(0), 2}}},
        Case{"aLaterPictureFollowsTheKeptOne", 1, {{25, 2}}, {{ms(0), 1}, {ms(25), 2}}},
        Case{"withoutAPictureTheKeptOneStartsTheRecording", 1, {{33, 0}, {66, 0}, {100, 0}}, {{ms(0), 1}}},
        Case{"aStillScreenIsCopiedOnceAfterAWait", 0, {{33, 0}, {100, 0}, {233, 0}, {266, 0}, {300, 0}}, {{ms(0), 9}}},
        Case{"theDesktopsFirstPictureNeedsNoCopy", 0, {{30, 2}, {233, 0}}, {{ms(30), 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FirstPictures, OnePicturePerCaptureTimeFromTheStartOn)
{
    const Case& c = GetParam();
    int copies = 0;
    PictureHandOver handOver([&] {
        ++copies;
        auto copy = std::make_unique<PixelBuffer>(kSide, kSide);
        std::memset(copy->baseAddress(), 9, copy->byteCount());
        return copy;
    });
    if (c.kept)
        handOver.take(lent(pictureBytes(c.kept), ms(-20)));

    std::vector<Handed> handed;
    handOver.setSink([&](const LentPicture& p) { handed.push_back({p.time, p.data[0]}); }, kStart, kInterval);
    for (const Event& e : c.events) {
        if (e.id == 0)
            handOver.tick(ms(e.at));
        else
            handOver.take(lent(pictureBytes(e.id), ms(e.at)));
    }
    EXPECT_EQ(handed, c.expected);
    EXPECT_LE(copies, 1);
}

// A recording stopped before its kept picture went on still gets it: it is the screen at the
// start, and without it the file would have no picture at all.
TEST(PictureHandOver, AStopHandsOnTheKeptPictureFirst)
{
    PictureHandOver handOver(nullptr);
    handOver.take(lent(pictureBytes(1), ms(-20)));
    std::vector<Handed> handed;
    handOver.setSink([&](const LentPicture& p) { handed.push_back({p.time, p.data[0]}); }, kStart, kInterval);
    handOver.setSink(nullptr, MediaTime::invalid(), kInterval);
    EXPECT_EQ(handed, (std::vector<Handed>{{ms(0), 1}}));
}

}  // namespace

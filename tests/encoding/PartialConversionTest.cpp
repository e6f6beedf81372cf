// Pictures that say where they changed have only those rows converted to the encoder's format;
// the rest is kept from the picture converted before. Read back from real files, that must show
// exactly what converting every picture whole shows.
#include "encoding/Finishing.h"
#include "platform/ffmpeg/FFmpegServices.h"
#include "support/MovieAnalysis.h"
#include "support/ProductBackends.h"
#include "support/Samples.h"
#include "support/WatchedAssetWriter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace tarvo::test {
namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;

// How a picture relates to the one appended before it.
enum class Link {
    follows,  // names what changed since that one
    unknown,  // a source that does not know (the portal, a window that was resized)
    gap,      // names changes since a picture the writer never saw (one turned away)
    again,    // the same picture once more, as a still screen's refresh
};

struct Step {
    std::vector<PixelRect> drawn;  // changed, and shown in the file
    std::vector<PixelRect> named;  // what the picture says changed
    std::vector<PixelRect> hidden = {};  // changed in the pixels, but not said
    Link link = Link::follows;
};

// Fills `rect` (cut to the picture) with noise of its own, so that colour subsampling at its
// edges mixes it with its neighbours.
void scribble(PixelBuffer& picture, const PixelRect& rect, uint32_t seed)
{
    uint32_t state = seed * 2654435761u + 12345u;
    for (int y = std::max(rect.y, 0); y < std::min(rect.y + rect.height, picture.height()); ++y)
        for (int x = std::max(rect.x, 0); x < std::min(rect.x + rect.width, picture.width()); ++x) {
            state = state * 1664525u + 1013904223u;
            uint8_t* p = picture.row(y) + static_cast<std::size_t>(x) * 4;
            p[0] = static_cast<uint8_t>(state >> 8);
            p[1] = static_cast<uint8_t>(state >> 16);
            p[2] = static_cast<uint8_t>(state >> 24);
            p[3] = 255;
        }
}

std::shared_ptr<PixelBuffer> copyOf(const PixelBuffer& picture)
{
    auto copy = std::make_shared<PixelBuffer>(picture.width(), picture.height());
    std::memcpy(copy->baseAddress(), picture.baseAddress(), picture.byteCount());
    return copy;
}

class PartialConversion : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tarvo-partial-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Writes `pictures` at 30 fps, each taken before the next is offered, and returns every
    // decoded picture of the file.
    std::vector<std::vector<uint8_t>> record(Quality quality, const std::string& name,
                                             const std::vector<std::shared_ptr<PixelBuffer>>& pictures)
    {
        const fs::path file = folder / (name + "." + std::string(quality.fileExtension()));
        auto inputs = std::make_shared<WatchedInputs>();
        {
            MovieWriter writer(file, kWidth, kHeight, 30, quality, false,
                               movieBackendWith(watchedWriterFactory(ffmpeg::makeAssetWriter, inputs)));
            for (std::size_t i = 0; i < pictures.size(); ++i) {
                inputs->waitUntilReady(MediaType::video);
                const auto sample = screenSample(MediaTime::make(static_cast<int64_t>(i), 30), pictures[i]);
                writer.queue().sync([&] { writer.append(sample, StreamOutputType::screen); });
            }
            const auto counts = countsOf(
                finishAndWait(writer, MediaTime::make(static_cast<int64_t>(pictures.size()), 30)));
            EXPECT_EQ(counts.frames, static_cast<int64_t>(pictures.size()));
        }
        std::vector<std::vector<uint8_t>> decoded;
        forEachPicture(file, [&](double, const PixelBuffer& picture) {
            std::vector<uint8_t> bytes;
            for (int y = 0; y < picture.height(); ++y)
                bytes.insert(bytes.end(), picture.row(y), picture.row(y) + picture.width() * 4);
            decoded.push_back(std::move(bytes));
        });
        return decoded;
    }

    fs::path folder;
};

TEST_F(PartialConversion, ShowsWhatWholeConversionShows)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after a first picture of noise everywhere
    };
    const PixelRect everywhere{0, 0, kWidth, kHeight};
    const std::vector<Case> cases = {
        {"one small rectangle, moving",
         {{{{10, 20, 16, 8}}, {{10, 20, 16, 8}}}, {{{40, 22, 16, 8}}, {{40, 22, 16, 8}}}}},
        {"odd edges: odd places and sizes, the last row, one pixel",
         {{{{17, 13, 31, 7}}, {{17, 13, 31, 7}}},
          {{{0, 63, 5, 1}}, {{0, 63, 5, 1}}},
          {{{95, 0, 1, 1}}, {{95, 0, 1, 1}}},
          {{{33, 31, 1, 1}}, {{33, 31, 1, 1}}}}},
        {"several rectangles, apart and overlapping",
         {{{{4, 2, 10, 5}, {50, 30, 20, 9}, {3, 55, 7, 9}}, {{4, 2, 10, 5}, {50, 30, 20, 9}, {3, 55, 7, 9}}},
          {{{20, 10, 30, 9}, {25, 15, 30, 9}}, {{20, 10, 30, 9}, {25, 15, 30, 9}}}}},
        {"the whole picture", {{{everywhere}, {everywhere}}, {{{8, 8, 8, 8}}, {{8, 8, 8, 8}}}}},
        {"rectangles reaching past the picture",
         {{{{-5, -5, 20, 20}, {90, 60, 20, 20}}, {{-5, -5, 20, 20}, {90, 60, 20, 20}}}}},
        {"nothing named changed: the picture before stays",
         {{{}, {}}, {{{30, 30, 3, 3}}, {{30, 30, 3, 3}}}}},
        // Rows no rectangle touches are kept from before, whatever the pixels say.
        {"a change no rectangle names stays out",
         {{{{0, 0, 10, 10}}, {{0, 0, 10, 10}}, {{40, 40, 8, 8}}}, {{{0, 2, 4, 4}}, {{0, 2, 4, 4}}}}},
        // Changes a few rows apart are converted as one span, the rows between them too
        // (cheaper than starting the converter for each), so there such a change shows.
        {"changes a few rows apart: converted with the rows between",
         {{{{10, 10, 8, 4}, {10, 22, 8, 4}, {60, 16, 8, 2}}, {{10, 10, 8, 4}, {10, 22, 8, 4}}}}},
        {"a source that does not know, as after a resize: converted whole",
         {{{{30, 30, 5, 5}}, {}, {}, Link::unknown}, {{{60, 2, 5, 5}}, {{60, 2, 5, 5}}}}},
        {"changes since a picture the writer never saw: converted whole",
         {{{{30, 30, 5, 5}}, {}, {}, Link::gap}, {{{60, 2, 5, 5}}, {{60, 2, 5, 5}}}}},
        {"the same picture again, then a change",
         {{{}, {}, {}, Link::again}, {{{5, 40, 9, 9}}, {{5, 40, 9, 9}}}}},
    };
    for (const Quality quality : {Quality(Quality::compatible), Quality(Quality::editing)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " / " + std::string(quality.fileExtension()));
            // What the source delivers, with its changes; and the same pictures as they should
            // look, delivered without (converted whole).
            std::vector<std::shared_ptr<PixelBuffer>> partial;
            std::vector<std::shared_ptr<PixelBuffer>> whole;
            auto screen = std::make_shared<PixelBuffer>(kWidth, kHeight);
            scribble(*screen, everywhere, 1);
            screen->setChanges(PixelBuffer::newSerial(), 0, {});
            partial.push_back(screen);
            whole.push_back(copyOf(*screen));
            uint32_t seed = 2;
            for (const Step& step : c.steps) {
                if (step.link == Link::again) {
                    partial.push_back(partial.back());
                    whole.push_back(whole.back());
                    continue;
                }
                auto next = copyOf(*partial.back());
                auto shown = copyOf(*whole.back());
                for (const PixelRect& rect : step.drawn) {
                    scribble(*next, rect, seed);
                    scribble(*shown, rect, seed++);
                }
                for (const PixelRect& rect : step.hidden)
                    scribble(*next, rect, seed++);
                const uint64_t before = partial.back()->serial();
                const uint64_t after = step.link == Link::follows ? before
                    : step.link == Link::gap                     ? PixelBuffer::newSerial()
                                                                 : 0;
                next->setChanges(PixelBuffer::newSerial(), after, step.named);
                partial.push_back(std::move(next));
                whole.push_back(std::move(shown));
            }
            const auto fromPartial = record(quality, "partial", partial);
            const auto fromWhole = record(quality, "whole", whole);
            ASSERT_EQ(fromPartial.size(), fromWhole.size());
            for (std::size_t i = 0; i < fromPartial.size(); ++i)
                EXPECT_TRUE(fromPartial[i] == fromWhole[i]) << "picture " << i << " differs";
        }
    }
}

}  // namespace
}  // namespace tarvo::test

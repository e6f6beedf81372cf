/*
 * Derives what a recording asks for from a few choices: an even pixel size, a stream configuration
 * with the remaining settings fixed, and a file name. The size is computed first and handed to the
 * configuration unchanged.
 */
#include "session/CaptureSettings.h"

#include <QDateTime>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo {

namespace {

int evenPixels(double points, double scale)
{
    // Rounded before being made even: 683 points at 1.5 are 1024.5, then 1025, then 1024.
    const double pixels = std::round(points * scale);  // halves away from zero
    // Non-numbers and absurd sizes cannot come from a real screen; keep them from overflowing.
    if (!(pixels >= 2))
        return 2;
    // One below the largest int is even and exact in a double, so even infinity ends as a valid
    // size.
    const double largest = std::numeric_limits<int>::max() - 1;
    const int whole = static_cast<int>(std::min(pixels, largest));
    return whole / 2 * 2;
}

}  // namespace

PixelSize capturePixelSize(const Rect& points, double scale)
{
    return PixelSize{evenPixels(points.width, scale), evenPixels(points.height, scale)};
}

StreamConfiguration recordingConfiguration(PixelSize size, int fps, bool cursor, bool sound)
{
    StreamConfiguration c;
    c.width = size.width;
    c.height = size.height;
    c.captureResolution = StreamConfiguration::CaptureResolution::best;
    c.minimumFrameInterval = MediaTime::make(1, fps);
    c.queueDepth = 6;
    c.pixelFormat = StreamConfiguration::kPixelFormatBGRA;
    c.showsCursor = cursor;
    c.capturesAudio = sound;
    c.excludesCurrentProcessAudio = true;
    // The sound format is set even without sound; capturesAudio alone turns it on or off.
    c.sampleRate = 48000;
    c.channelCount = 2;
    c.colorSpaceName = StreamConfiguration::ColorSpace::itu709;
    c.scalesToFit = false;
    c.preservesAspectRatio = true;
    c.ignoreShadowsSingleWindow = true;
    return c;
}

std::string recordingFileName(Quality quality, std::chrono::system_clock::time_point at)
{
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const QString stamp =
        QDateTime::fromMSecsSinceEpoch(milliseconds).toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    // Tells apart recordings started within the same second; nothing here checks whether the name
    // is already taken.
    const QString random = QUuid::createUuid().toString(QUuid::WithoutBraces).left(4).toUpper();
    return "Tarvo录屏_" + stamp.toStdString() + "_" + random.toStdString() + "." +
           std::string(quality.fileExtension());
}

}  // namespace tarvo

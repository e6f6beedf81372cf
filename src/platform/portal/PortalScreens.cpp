/*
 * Lists the desktop's screens from Qt and corrects their pixel sizes by what the compositor says.
 * screenRecords builds the full records afresh at each call, and PortalScreens hands on just their
 * ids and names. On Wayland the two sources are joined by output name.
 */
#include "platform/portal/PortalScreens.h"

#include "platform/portal/WaylandOutputs.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace tarvo::portal {

namespace {

// The most that listing the screens waits for the compositor; with no answer by then, Qt's rounded
// sizes stand.
constexpr std::chrono::milliseconds kOutputsTimeout{500};

}  // namespace

std::vector<ScreenRecord> screenRecords()
{
    std::vector<ScreenRecord> records;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Qt's points times its scale are the pixels only at whole scales: the compositor says
        // what an output's pixels are.
        const std::vector<WaylandOutput> outputs =
            QGuiApplication::platformName() == QLatin1String("wayland") ? waylandOutputs(kOutputsTimeout)
                                                                        : std::vector<WaylandOutput>{};
        uint32_t id = 0;
        for (const QScreen* screen : QGuiApplication::screens()) {
            const QRect geometry = screen->geometry();
            const std::string name = screen->name().toStdString();
            const double scale = screen->devicePixelRatio();
            // At a scale of 1.5, a width of 1707 points gives 2560.5 and is rounded to 2561. The
            // position stays in Qt's points, unscaled.
            ScreenRecord record{++id, name, static_cast<int>(std::lround(geometry.width() * scale)),
                                static_cast<int>(std::lround(geometry.height() * scale)),
                                static_cast<double>(geometry.x()), static_cast<double>(geometry.y())};
            for (const WaylandOutput& output : outputs)
                if (!output.name.empty() && output.name == name) {
                    record.width = output.width;
                    record.height = output.height;
                }
            records.push_back(std::move(record));
        }
    }
    // Callers get at least one entry, even without a graphical application.
    if (records.empty())
        records.push_back(ScreenRecord{1, "由系统对话框选择的屏幕", 0, 0, 0, 0});
    return records;
}

std::vector<ScreenInfo> PortalScreens::screens() const
{
    std::vector<ScreenInfo> infos;
    for (const ScreenRecord& record : screenRecords())
        infos.push_back(ScreenInfo{record.id, record.name});
    return infos;
}

}  // namespace tarvo::portal

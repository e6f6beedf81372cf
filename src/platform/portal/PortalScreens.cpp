/*
 * Builds the list of screens from Qt, and reduces it to ids and names for the Screens interface.
 * The list is read anew on each call, so an id is only a position and can shift when screens
 * change.
 */
#include "platform/portal/PortalScreens.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace tarvo::portal {

std::vector<ScreenRecord> screenRecords()
{
    std::vector<ScreenRecord> records;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        uint32_t id = 0;
        for (const QScreen* screen : QGuiApplication::screens()) {
            const QRect geometry = screen->geometry();
            // Qt's geometry is in logical units: 1536 x 864 at ratio 1.25 is recorded as 1920 x
            // 1080 pixels, while x and y stay logical.
            const double scale = screen->devicePixelRatio();
            records.push_back(ScreenRecord{++id, screen->name().toStdString(),
                                           static_cast<int>(std::lround(geometry.width() * scale)),
                                           static_cast<int>(std::lround(geometry.height() * scale)),
                                           static_cast<double>(geometry.x()), static_cast<double>(geometry.y())});
        }
    }
    // Also covers a graphical run in which Qt reports no screens, so callers always get at least
    // one record.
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

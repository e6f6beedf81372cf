/*
 * Turns a symbol into an icon, from the desktop's theme or from the bundled SVGs, and into a
 * tinted pixmap. A symbol is first mapped to its two names, then themedIcon() picks the source,
 * and symbolPixmap() recolours the result and keeps it in Qt's global pixmap cache.
 */
#include "ui/Icons.h"

#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QString>

// The bundled icons live in this static library; their resource has to be registered by hand.
static void registerBundledIcons()
{
    // Q_INIT_RESOURCE does not work inside a namespace, which is why this function stands outside
    // tarvo::ui.
    Q_INIT_RESOURCE(icons);
}

namespace tarvo::ui {

namespace {

struct SymbolNames {
    const char* freedesktop;  // null: the naming standard has no icon of this meaning
    const char* bundled;
};

SymbolNames namesOf(Symbol symbol)
{
    switch (symbol) {
    // Both record symbols share one theme name, so they differ only when the bundled icon is used.
    case Symbol::recordCircle: return {"media-record", "record-circle"};
    case Symbol::recordCircleFill: return {"media-record", "record-circle-fill"};
    case Symbol::workbench: return {"camera-video", "workbench"};
    case Symbol::folder: return {"folder", "folder"};
    case Symbol::display: return {"video-display", "display"};
    case Symbol::arrowUpRight: return {"go-jump", "arrow-up-right"};
    case Symbol::arrowClockwise: return {"view-refresh", "arrow-clockwise"};
    case Symbol::checkmarkShield: return {"security-high", "checkmark-shield"};
    case Symbol::exclamationmarkShield: return {"security-low", "exclamationmark-shield"};
    case Symbol::waveformPath: return {nullptr, "waveform-path"};
    case Symbol::speakerWave2: return {"audio-volume-high", "speaker-wave-2"};
    case Symbol::largecircleFillCircle: return {nullptr, "largecircle-fill-circle"};
    case Symbol::circle: return {nullptr, "circle"};
    case Symbol::viewfinder: return {nullptr, "viewfinder"};
    case Symbol::xmark: return {"window-close", "xmark"};
    case Symbol::stopFill: return {"media-playback-stop", "stop-fill"};
    case Symbol::timer: return {"chronometer", "timer"};
    }
    return {nullptr, "circle"};
}

}  // namespace

QIcon themedIcon(const char* freedesktopName, const char* bundled)
{
    // A static local is initialised once, on the first call, so the resource is registered before
    // any ":/icons/" path is used.
    static const bool registered = (registerBundledIcons(), true);
    (void)registered;
    const QIcon fallback(QStringLiteral(":/icons/%1.svg").arg(QString::fromUtf8(bundled)));
    if (!freedesktopName || !*freedesktopName)
        return fallback;
    return QIcon::fromTheme(QString::fromUtf8(freedesktopName), fallback);
}

QIcon symbolIcon(Symbol symbol)
{
    const SymbolNames names = namesOf(symbol);
    return themedIcon(names.freedesktop, names.bundled);
}

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& colour, qreal devicePixelRatio)
{
    // Holds everything the drawing depends on per call. The folder symbol at size 17 in opaque
    // black at ratio 2 gives "tarvo-symbol/3/17/ff000000/2".
    const QString key = QStringLiteral("tarvo-symbol/%1/%2/%3/%4")
                            .arg(static_cast<int>(symbol))
                            .arg(size)
                            .arg(colour.rgba(), 0, 16)
                            .arg(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;

    // Size 17 at ratio 1.5 is 25.5, rounded to 26 real pixels; never less than 1, since an empty
    // image cannot be painted on.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // A theme may only have smaller sizes: scale what it gives to the full square.
        const QPixmap source = symbolIcon(symbol).pixmap(QSize(size, size), devicePixelRatio);
        // The block ends the painter before the image is moved from below.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(image.rect(), source);
        // SourceIn keeps the alpha already drawn and replaces the colour, so a many-coloured theme
        // icon becomes a plain silhouette with smooth edges.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), colour);
    }
    QPixmap result = QPixmap::fromImage(std::move(image));
    // Set only now, so the drawing above could work in real pixels; from here on the pixmap counts
    // as `size` wide when painted.
    result.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, result);
    return result;
}

}  // namespace tarvo::ui

#include "ui/Icons.h"

#include <QString>

namespace tarvo::ui {

QIcon themedIcon(const char* freedesktopName, const char* bundled)
{
    const QString fallback = QStringLiteral(":/icons/%1.svg").arg(QString::fromUtf8(bundled));
    return QIcon::fromTheme(QString::fromUtf8(freedesktopName), QIcon(fallback));
}

}  // namespace tarvo::ui

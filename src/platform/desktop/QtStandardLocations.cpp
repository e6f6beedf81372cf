/*
 * Finds the user's video folder through Qt, falling back to Videos under the home directory when
 * Qt reports no such location.
 */
#include "platform/desktop/QtStandardLocations.h"

#include <QDir>
#include <QStandardPaths>
#include <QString>

namespace tarvo {

std::filesystem::path QtStandardLocations::moviesFolder() const
{
    QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (movies.isEmpty())
        movies = QDir::homePath() + QStringLiteral("/Videos");
    return std::filesystem::path(movies.toStdString());
}

}  // namespace tarvo

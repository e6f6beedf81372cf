#include "session/SoundApplicationList.h"

#include <QFuture>
#include <QPointer>
#include <QtConcurrent>

#include <QCoroFuture>

namespace tarvo {

SoundApplicationList::SoundApplicationList(Lister list, QObject* parent) : QObject(parent), list_(std::move(list)) {}

QCoro::Task<> SoundApplicationList::load()
{
    if (!list_)
        co_return;
    QFuture<std::vector<SoundApplication>> listing = QtConcurrent::run([list = list_] {
        try {
            return list();
        } catch (...) {
            return std::vector<SoundApplication>();  // no server: nothing to choose
        }
    });
    // The window may close and the application quit while a hung server is waited for.
    const QPointer<SoundApplicationList> self(this);
    const uint64_t number = ++started_;
    std::vector<SoundApplication> applications = co_await listing;
    if (!self || number < published_)
        co_return;
    published_ = number;
    applications_ = std::move(applications);
    emit changed();
}

}  // namespace tarvo

#pragma once

#include <QObject>

#include "platform/AudioCapture.h"

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <vector>

namespace tarvo {

// The applications playing sound now, for the choice of whose sound to record: listed off the
// main thread on request and published on it. A listing that answers after a newer one has
// been published is stale (an application quit since) and is dropped.
class SoundApplicationList : public QObject {
    Q_OBJECT

public:
    using Lister = SoundApplicationLister;

    // `list` throws when there is no sound server; none: the list stays empty.
    explicit SoundApplicationList(Lister list, QObject* parent = nullptr);

    const std::vector<SoundApplication>& applications() const { return applications_; }
    QCoro::Task<> load();

signals:
    void changed();

private:
    Lister list_;
    std::vector<SoundApplication> applications_;
    uint64_t started_ = 0;
    uint64_t published_ = 0;
};

}  // namespace tarvo

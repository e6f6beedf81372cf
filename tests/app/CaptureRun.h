#pragma once

// Runs the tarvo-capture program the build made, as a user's terminal would.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

namespace tarvo::test {

// What a finished run said and how it ended (-1: it crashed or did not end in time).
struct CaptureRun {
    int exitCode = -1;
    QString out;
    QString err;
};

inline std::unique_ptr<QProcess> launchCapture(const QStringList& arguments,
                                               const QProcessEnvironment& environment
                                               = QProcessEnvironment::systemEnvironment())
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->start(QStringLiteral(TARVO_CAPTURE_EXE), arguments);
    process->waitForStarted();
    return process;
}

inline CaptureRun finishCapture(QProcess& process, int timeoutMs = 60000)
{
    process.waitForFinished(timeoutMs);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

}  // namespace tarvo::test

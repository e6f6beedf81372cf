#pragma once

#include "ui/SourceNames.h"

#include <QWidget>

class QLayout;

namespace tarvo {
class FolderPanel;
class Recorder;
}

namespace tarvo::ui {

class AudioCard;
class ErrorAlert;
class Footer;
class HeaderBar;
class PreviewCard;
class QualityCard;
class SourceCard;

// The content of the main window: sidebar, header, the four cards, the footer and the alert.
// It keeps no state of its own: after every change of the recorder it renders all of it again,
// once per turn of the event loop however many fields changed.
class MainView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRightColumnWidth = 310;

    // `folderPanel` is the dialog the footer chooses the recordings' folder in.
    MainView(Recorder& recorder, FolderPanel& folderPanel, QWidget* parent = nullptr);

    // Renders so far, the one at construction included.
    int renderCount() const { return renders_; }
    ErrorAlert& alert() const { return *alert_; }
    Footer& footer() const { return *footer_; }

signals:
    void rendered();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void scheduleRender();
    void render();

    Recorder& recorder_;
    SourceNames names_;
    HeaderBar* header_;
    SourceCard* source_;
    PreviewCard* preview_;
    QualityCard* quality_;
    AudioCard* audio_;
    Footer* footer_;
    QLayout* contentLayout_;
    ErrorAlert* alert_;
    bool renderPending_ = false;
    int renders_ = 0;
};

}  // namespace tarvo::ui

#pragma once

#include "ui/Icons.h"
#include "ui/ViewTexts.h"

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

namespace tarvo {
class FolderPanel;
class Recorder;
}

namespace tarvo::ui {

class ElidedLabel;
class FlatButton;
class TimingPanel;

// The main action button: 196 × 48, symbol and text in black on the phase's fill.
class ActionButton : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int kWidth = 196;
    static constexpr int kHeight = 48;

    explicit ActionButton(QWidget* parent = nullptr);
    void setLook(Symbol symbol, const QString& text, const QColor& fill);
    Symbol symbol() const { return symbol_; }
    const QColor& fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Symbol symbol_ = Symbol::recordCircle;
    QColor fill_;
};

// The output folder row, the action button, the notice, and the links or the shortcut hint.
// The folder is chosen in `folderPanel`, and the recorder told the choice.
class Footer : public QWidget {
public:
    Footer(Recorder& recorder, FolderPanel& folderPanel, QWidget* parent = nullptr);
    void render(const Recorder& recorder);
    // The hint names the keys as working from any program, not only in this window.
    void setShortcutsEverywhere();
    // The hint names what this desktop offers.
    void setStopWays(const texts::StopWays& ways);

private:
    QWidget* makeFolderRow();
    QWidget* makeActionRow();
    void act();
    // Asks the desktop's folder dialog; a chosen folder becomes the recordings' folder.
    void chooseFolder();

    Recorder& recorder_;
    FolderPanel& folderPanel_;
    ElidedLabel* folderText_ = nullptr;
    FlatButton* change_ = nullptr;
    ActionButton* action_ = nullptr;
    FlatButton* pause_ = nullptr;  // while recording: pauses or resumes
    FlatButton* timing_ = nullptr;  // opens the timing panel
    TimingPanel* timingPanel_ = nullptr;
    ElidedLabel* notice_ = nullptr;
    QWidget* links_ = nullptr;
    ElidedLabel* hint_ = nullptr;
};

}  // namespace tarvo::ui

#pragma once

#include <QWidget>

namespace tarvo {
class Recorder;
}

namespace tarvo::ui {

class FlatButton;

// The 168-point column on the left: brand, the current page, "我的录屏" (the output folder) and
// the closing texts. Nothing in it follows the recorder.
class Sidebar : public QWidget {
public:
    static constexpr int kWidth = 168;

    explicit Sidebar(Recorder& recorder, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tarvo::ui

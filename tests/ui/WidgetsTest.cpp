#include "ui/Theme.h"
#include "ui/Widgets.h"

#include <QFontMetrics>

#include <gtest/gtest.h>

namespace tarvo::ui {
namespace {

// Heights of labels by how many lines they may take: the notice stops at two, the preset
// subtitles take all they need.
TEST(ElidedLabel, TakesTheLinesItsLimitAllows)
{
    const QString text = QStringLiteral("录制已中断，已保存已录制的画面。所选窗口已关闭，请刷新后重新选择。"
                                        "保存位置磁盘空间不足（低于 250 MB），已自动停止并保存。");
    const QFont font = theme::font(11);
    const QFontMetrics metrics(font);
    const auto linesTall = [&](int lines) { return metrics.height() + (lines - 1) * metrics.lineSpacing(); };

    ElidedLabel oneLine(Qt::ElideMiddle, 1);
    ElidedLabel twoLines(Qt::ElideRight, 2);
    ElidedLabel unlimited(Qt::ElideRight, 0);
    for (ElidedLabel* label : {&oneLine, &twoLines, &unlimited}) {
        label->setFont(font);
        label->setText(text);
    }
    const int narrow = 120;
    EXPECT_EQ(oneLine.heightForWidth(narrow), linesTall(1));
    EXPECT_EQ(twoLines.heightForWidth(narrow), linesTall(2));
    EXPECT_GT(unlimited.heightForWidth(narrow), linesTall(4));
    // Wide enough for all of it: one line, whatever the limit.
    const int wide = metrics.horizontalAdvance(text) + 10;
    EXPECT_EQ(twoLines.heightForWidth(wide), linesTall(1));
    EXPECT_EQ(unlimited.heightForWidth(wide), linesTall(1));

    // A new text is measured anew.
    unlimited.setText(QStringLiteral("短"));
    EXPECT_EQ(unlimited.heightForWidth(narrow), linesTall(1));
}

}  // namespace
}  // namespace tarvo::ui

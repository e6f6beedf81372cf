#pragma once

#include <QVBoxLayout>
#include <QWidget>

namespace tarvo::ui {

class ElidedLabel;

// The frame of the four cards: their rows in a column with 18 points of padding, on a
// rounded surface.
class Card : public QWidget {
public:
    Card(int spacing, Qt::Alignment rowAlignment, QWidget* parent = nullptr);

    // Adds a row; rows that stretch take the card's full width whatever the alignment.
    void addRow(QWidget* row, bool stretch = true);
    void addSpacing(int points) { rows_->addSpacing(points); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* rows_;
    Qt::Alignment rowAlignment_;
};

// The heading of a card: its number in the accent colour, its title, and space after them.
QWidget* cardHeading(const QString& number, const QString& title, QWidget* parent = nullptr);

// A label in a given size, weight and colour on at most `maxLines` lines (0: as many as the
// text needs); the colour stays when the label is disabled.
ElidedLabel* makeLabel(const QString& text, int pixelSize, QFont::Weight weight, const QColor& colour,
                       QWidget* parent = nullptr, int maxLines = 1);

}  // namespace tarvo::ui

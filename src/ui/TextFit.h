#pragma once
// Texts that fit their place: a label that wraps what is too long for one line, and fonts shrunk
// just enough for a text to fit its room, whatever font the desktop gives the windows. A text is
// never cut at its start; one that cannot fit even at the smallest size ends with an ellipsis.

#include <QFont>
#include <QLabel>
#include <QSize>
#include <QTextOption>

#include <functional>

class QTextLine;

// The smallest point size a text is shrunk to.
constexpr int kMinimumTextPoints = 8;

// A label for texts whose length the window does not know beforehand (status lines, a device's
// address or path, the manifest's texts). The text wraps at spaces, and inside a word wider than
// the label anywhere; a line feed starts a new line. Where the lines do not fit the label in its
// font (a desktop font taller or wider than the window was laid out with, a longer text), they
// are shown in the largest smaller point size at which they do; only when they do not fit even at
// kMinimumTextPoints does the last line that fits end with an ellipsis. A label with word wrap
// turned off (it is on from the start) keeps each line of the text on one line, and ends one too
// long for it with an ellipsis. Drawn in the palette's WindowText, aligned as the label is. A
// label that cannot show its text whole shows it in its tooltip, where it has none of its own.
class FitLabel : public QLabel {
public:
    explicit FitLabel(QWidget* parent = nullptr);
    FitLabel(const QRect& frame, QWidget* parent);

    // The font the label shows text in, at its present size.
    QFont fontFor(const QString& text) const;

    // For a text that starts with a path or an address (its first word, up to the first space)
    // and goes on with words the user must read whole, as a device that cannot be opened and
    // what to do about it: the first word takes at most one line in the label's font, and one
    // longer is shortened in its middle ("…"), so that the words after it keep a size that reads;
    // where the text then does not fit even at kMinimumTextPoints, the first word is shortened
    // further, as far as the text fits. A text of one word is shown as any other. Off at first.
    void setShortensFirstWord(bool shortens);
    // The text as the label shows it: its text, with its first word shortened where it must be.
    QString shownText() const;
    // Where the label draws its text: the box around the lines it shows, in its own coordinates.
    // Empty without a text.
    QRect textRect() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Whether every line of the text, as shown, fits the label in the font it is shown in.
    bool showsWhole() const;
    // Lays the text out as the label shows it and hands each line it shows, in order, to each,
    // with the point the line is drawn at.
    void forEachShownLine(const std::function<void(const QTextLine&, const QPointF&)>& each) const;

    // The last fitted font, for the text, room and font it was fitted for: a label repaints far
    // more often than its text changes.
    struct Fitted {
        QString text;
        QSize room;
        QFont font;
        QTextOption::WrapMode wrap = QTextOption::NoWrap;
        QFont fitted;
    };
    mutable Fitted fitted_;
    bool shortensFirstWord_ = false;
    // The last text shortened, for the room, font and wrapping it was shortened for.
    struct Shortened {
        QString text;
        QSize room;
        QFont font;
        QTextOption::WrapMode wrap = QTextOption::NoWrap;
        QString shown;
    };
    mutable Shortened shortened_;
};

// The font at the largest point size, not above its own, at which text takes at most width
// pixels on one line (and, with a room, at most its height); never below minimumPointSize.
QFont fontToFit(QFont font, const QString& text, int width, int minimumPointSize = kMinimumTextPoints);
QFont fontToFit(QFont font, const QString& text, const QSize& room, int minimumPointSize = kMinimumTextPoints);

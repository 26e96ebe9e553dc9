#include "ui/TextFit.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

// The text as the label lays it out: a line feed starts a new line.
QString withLineBreaks(QString text) {
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

QTextOption wrapping(const QLabel& label) {
    QTextOption option(label.alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(label.wordWrap() ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    return option;
}

// Whether every line of the text, wrapped to the room's width as the option says, fits the room.
bool linesFit(const QString& shown, const QFont& font, const QTextOption& option, const QSize& room) {
    QTextLayout layout(shown, font);
    layout.setTextOption(option);
    qreal height = 0;
    bool fits = true;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid() && fits; line = layout.createLine()) {
        line.setLineWidth(room.width());
        height += line.height();
        fits = height <= room.height() && line.naturalTextWidth() <= room.width();
    }
    layout.endLayout();
    return fits;
}

}  // namespace

FitLabel::FitLabel(QWidget* parent) : QLabel(parent) {
    setWordWrap(true);
}

FitLabel::FitLabel(const QRect& frame, QWidget* parent) : FitLabel(parent) {
    setGeometry(frame);
}

QFont FitLabel::fontFor(const QString& text) const {
    const QSize room = contentsRect().size();
    QFont font = this->font();
    // A font sized in pixels has no point size to step down.
    if (text.isEmpty() || font.pointSize() <= 0) return font;
    const QTextOption option = wrapping(*this);
    if (fitted_.text == text && fitted_.room == room && fitted_.font == font && fitted_.wrap == option.wrapMode())
        return fitted_.fitted;
    const QString shown = withLineBreaks(text);
    while (font.pointSize() > kMinimumTextPoints && !linesFit(shown, font, option, room))
        font.setPointSize(font.pointSize() - 1);
    fitted_ = {text, room, this->font(), option.wrapMode(), font};
    return font;
}

void FitLabel::setShortensFirstWord(bool shortens) {
    shortensFirstWord_ = shortens;
    update();
}

QString FitLabel::shownText() const {
    const QString whole = text();
    const qsizetype space = whole.indexOf(QLatin1Char(' '));
    const QSize room = contentsRect().size();
    const QFont own = font();
    // A font sized in pixels has no point size to step down.
    if (!shortensFirstWord_ || space <= 0 || room.isEmpty() || own.pointSize() <= 0) return whole;
    const QTextOption option = wrapping(*this);
    if (shortened_.text == whole && shortened_.room == room && shortened_.font == own &&
        shortened_.wrap == option.wrapMode())
        return shortened_.shown;
    const QString word = whole.left(space);
    const QString rest = whole.mid(space);
    // At most one line of the label's own font.
    const QString oneLine = fontMetrics().elidedText(word, Qt::ElideMiddle, room.width());
    shortened_ = {whole, room, own, option.wrapMode(), oneLine + rest};
    QFont smallest = own;
    smallest.setPointSize(std::min(own.pointSize(), kMinimumTextPoints));
    const QFontMetrics metrics(smallest);
    auto fits = [&](const QString& text) { return linesFit(withLineBreaks(text), smallest, option, room); };
    if (fits(shortened_.shown)) return shortened_.shown;
    // The widest shorter word with which the text fits at the smallest size, by halving the
    // width it may take.
    int narrow = 0, wide = metrics.horizontalAdvance(oneLine) - 1;
    while (narrow <= wide) {
        const int width = narrow + (wide - narrow) / 2;
        const QString shorter = metrics.elidedText(word, Qt::ElideMiddle, width);
        if (!shorter.isEmpty() && fits(shorter + rest)) {
            shortened_.shown = shorter + rest;
            narrow = width + 1;
        } else {
            wide = width - 1;
        }
    }
    return shortened_.shown;
}

bool FitLabel::showsWhole() const {
    const QString shown = shownText();
    return shown == text() && linesFit(withLineBreaks(shown), fontFor(shown), wrapping(*this), contentsRect().size());
}

bool FitLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty() && !text().isEmpty() && !showsWhole()) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                           Qt::convertFromPlainText(text(), Qt::WhiteSpaceNormal), this);
        return true;
    }
    return QLabel::event(event);
}

QRect FitLabel::textRect() const {
    QRectF drawn;
    forEachShownLine([&](const QTextLine& line, const QPointF& at) { drawn |= line.naturalTextRect().translated(at); });
    return drawn.toAlignedRect();
}

void FitLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(fontFor(shownText()));
    forEachShownLine([&](const QTextLine& line, const QPointF& at) { line.draw(&painter, at); });
}

void FitLabel::forEachShownLine(const std::function<void(const QTextLine&, const QPointF&)>& each) const {
    const QRect area = contentsRect();
    if (text().isEmpty() || area.isEmpty()) return;
    const QString shown = withLineBreaks(shownText());
    const QFont font = fontFor(shownText());

    QTextLayout layout(shown, font);
    const QTextOption option = wrapping(*this);
    layout.setTextOption(option);
    const QFontMetrics metrics(font);
    // The lines that fit the height, each with its text elided where it has to be: a line wider
    // than the label (without word wrap), and the last line that fits, which takes the rest of
    // the text when more would follow.
    std::vector<QTextLine> lines;
    std::vector<QString> elided;
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(area.width());
        if (!lines.empty() && height + line.height() > area.height()) {
            QString rest = shown.mid(lines.back().textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            elided.back() = metrics.elidedText(rest, Qt::ElideRight, area.width());
            break;
        }
        line.setPosition(QPointF(0, height));
        height += line.height();
        lines.push_back(line);
        elided.emplace_back();
        if (line.naturalTextWidth() > area.width())
            elided.back() = metrics.elidedText(shown.mid(line.textStart(), line.textLength()).trimmed(), Qt::ElideRight,
                                               area.width());
    }
    layout.endLayout();

    qreal top = area.top();
    if (alignment() & Qt::AlignVCenter)
        top += (area.height() - height) / 2;
    else if (alignment() & Qt::AlignBottom)
        top += area.height() - height;
    for (size_t i = 0; i < lines.size(); ++i) {
        const QPointF at(area.left(), top);
        if (!elided[i].isNull()) {
            // Laid out as the other lines are, so that it sits on their baseline to the pixel; on
            // one line whatever the layout measures.
            QTextLayout cut(elided[i], font);
            QTextOption oneLine = option;
            oneLine.setWrapMode(QTextOption::NoWrap);
            cut.setTextOption(oneLine);
            cut.beginLayout();
            QTextLine line = cut.createLine();
            line.setLineWidth(area.width());
            line.setPosition(lines[i].position());
            cut.endLayout();
            each(line, at);
        } else {
            each(lines[i], at);
        }
    }
}

QFont fontToFit(QFont font, const QString& text, int width, int minimumPointSize) {
    return fontToFit(std::move(font), text, QSize(width, std::numeric_limits<int>::max()), minimumPointSize);
}

QFont fontToFit(QFont font, const QString& text, const QSize& room, int minimumPointSize) {
    // A font sized in pixels has no point size to step down.
    if (font.pointSize() <= 0) return font;
    auto fits = [&] {
        const QFontMetrics metrics(font);
        return metrics.horizontalAdvance(text) <= room.width() && metrics.height() <= room.height();
    };
    while (font.pointSize() > minimumPointSize && !fits()) font.setPointSize(font.pointSize() - 1);
    return font;
}

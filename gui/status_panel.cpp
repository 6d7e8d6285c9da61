/*
 * Shows status text in a stack of labels at a height fixed on construction. ShowStatus rewrites
 * every label on each call, and Line reads the text back from the labels, which hold the panel's
 * only copy.
 */
#include "gui/status_panel.h"

#include <QFontMetrics>
#include <QLabel>
#include <QVBoxLayout>

namespace velonix {

namespace {

constexpr int kMargin = 3;

}  // namespace

StatusPanel::StatusPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("StatusPanel"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kMargin * 2, kMargin, kMargin * 2, kMargin);
  layout->setSpacing(0);
  for (int i = 0; i < kLines; ++i) {
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("StatusLine%1").arg(i));
    // A long address must not widen the window: the line is cut instead.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
    lines_[static_cast<std::size_t>(i)] = label;
  }
  setFixedHeight(PanelHeight());
}

// With a font 16 pixels high this gives 16 * 4 + 3 * 2 = 70, the last term being the top and
// bottom margins.
int StatusPanel::PanelHeight() const { return QFontMetrics(font()).height() * kLines + kMargin * 2; }

void StatusPanel::ShowStatus(const std::vector<std::string>& lines, const std::string& tip_line) {
  ++repaints_;
  // Missing entries blank their labels and extra ones are ignored: given two lines, labels 2 and 3
  // become empty.
  for (int i = 0; i < kLines; ++i) {
    const auto at = static_cast<std::size_t>(i);
    const QString text = at < lines.size() ? QString::fromStdString(lines[at]) : QString();
    lines_[at]->setText(text);
    lines_[at]->setToolTip(text);
  }
  tip_line_ = QString::fromStdString(tip_line);
  if (tip_hook_) tip_hook_(tip_line_);
}

QString StatusPanel::Line(int i) const {
  return i >= 0 && i < kLines ? lines_[static_cast<std::size_t>(i)]->text() : QString();
}

}  // namespace velonix

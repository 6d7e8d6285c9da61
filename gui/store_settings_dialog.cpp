/*
 * Lets the user edit the store's limit and host list, filled in from the values passed to the
 * constructor. Ok runs TakeValues, which parses the list, hands limit and hosts to the apply hook
 * and closes the dialog only if neither step reports a problem. A problem text from either one
 * goes into the same label, and the user can try again.
 */
#include "gui/store_settings_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace velonix {

StoreSettingsDialog::StoreSettingsDialog(StoreControls current,
                                         std::function<std::string(const StoreControls&)> apply,
                                         QWidget* parent)
    : QDialog(parent), apply_(std::move(apply)) {
  setObjectName(QStringLiteral("StoreSettingsDialog"));
  setWindowTitle(QStringLiteral("Velonix: the store"));

  limit_ = new QSpinBox(this);
  limit_->setObjectName(QStringLiteral("StoreLimit"));
  limit_->setRange(kMinStoreLimitMiB, kMaxStoreLimitMiB);
  limit_->setSuffix(QStringLiteral(" MiB"));
  // The range must be set first: a new QSpinBox stops at 99, so a limit of 1024 would be cut to
  // that.
  limit_->setValue(current.limit_mib);
  limit_->setToolTip(
      QStringLiteral(
          "The most the pages and files Velonix keeps may take on disk (%1 to %2 MiB, 1024 by default). Past "
          "it, those used longest ago make room.")
          .arg(kMinStoreLimitMiB)
          .arg(kMaxStoreLimitMiB));

  hosts_ = new QPlainTextEdit(this);
  hosts_->setObjectName(QStringLiteral("ExcludedHosts"));
  QString text;
  for (const std::string& host : current.excluded_hosts) text += QString::fromStdString(host) + '\n';
  hosts_->setPlainText(text);
  hosts_->setToolTip(QStringLiteral(
      "Sites Velonix never loads ahead and never keeps, one a line, such as example.com (which includes "
      "www.example.com). Your browser still shows them, fetched from the site each time."));

  problem_ = new QLabel(this);
  problem_->setObjectName(QStringLiteral("StoreProblem"));
  problem_->setWordWrap(true);
  problem_->hide();

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Store &limit:"), limit_);
  form->addRow(QStringLiteral("&Never prefetch or store:"), hosts_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("StoreButtons"));
  // Not wired straight to accept(), which would close the dialog before the values were checked.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { TakeValues(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(problem_);
  layout->addWidget(buttons);
}

bool StoreSettingsDialog::TakeValues() {
  const HostListReading hosts = ParseHostList(hosts_->toPlainText().toStdString());
  std::string problem = hosts.problem;
  // The hook runs only for a list that parsed without a problem, so a bad entry stores nothing,
  // not even a changed limit. Without a hook, good values just close the dialog.
  if (problem.empty() && apply_) problem = apply_({limit_->value(), hosts.hosts});
  if (!problem.empty()) {
    // Nothing typed is lost: the user mends it here.
    problem_->setText(QString::fromStdString(problem));
    // Hidden since construction; after a first refusal it stays in view until the dialog closes.
    problem_->show();
    return false;
  }
  accept();
  return true;
}

}  // namespace velonix

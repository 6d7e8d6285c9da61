// The main window's controls over the store: File > Empty the store... and
// the Setting tab's "More..." dialog (the store's limit, the hosts kept out).
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include "gui/log.h"
#include "gui/setting_tab.h"
#include "gui/settings_store.h"
#include "gui/store_settings_dialog.h"
#include "gui/velonix_form.h"
#include "platform/store/cache_store.h"

namespace velonix {

void VelonixForm::BuildStoreControls() {
  FileEmptyStore = new QAction(QString::fromUtf8("Empty the &store…"), this);
  FileEmptyStore->setObjectName("FileEmptyStore");
  FileEmptyStore->setToolTip(
      "Remove every page and file Velonix keeps for your browser; the browsers' logins stay");
  // Beside the other commands that act at once, before the window's own.
  FileMenu->insertAction(FileIconize, FileEmptyStore);
  connect(FileEmptyStore, &QAction::triggered, this, &VelonixForm::FileEmptyStore_Click);

  // Top right of the Setting tab, above the boxes and clear of the sliders.
  store_more_ = new QPushButton(QString::fromUtf8("Mor&e…"), setting_tab_);
  store_more_->setObjectName("StoreMore");
  store_more_->setGeometry(5040 / kTwipsPerPixel, 420 / kTwipsPerPixel, 1215 / kTwipsPerPixel,
                           345 / kTwipsPerPixel);
  store_more_->setToolTip("The store's size limit and the sites Velonix never loads ahead or keeps");
  connect(store_more_, &QPushButton::clicked, this, &VelonixForm::StoreMore_Click);
}

void VelonixForm::UseStoreControls(const StoreControls& controls) {
  store_controls_ = controls;
  module_->Excluded.Set(controls.excluded_hosts);
  if (options_.cache_store) options_.cache_store->SetCapacity(StoreLimitBytes(controls.limit_mib));
}

void VelonixForm::FileEmptyStore_Click() {
  try {
    const double megabytes =
        options_.cache_store ? static_cast<double>(options_.cache_store->SizeOnDisk()) / 1e6 : 0.0;
    const QString question =
        QStringLiteral(
            "Empty the store?\n\nVelonix removes every page and file it keeps for your browser (%1 MB), "
            "and loads them again as you browse. The browsers' logins, history and sessions are not in "
            "the store and stay.")
            .arg(megabytes, 0, 'f', 1);
    const bool yes = options_.confirm ? options_.confirm(question)
                                      : QMessageBox::question(this, QStringLiteral("Velonix"), question,
                                                              QMessageBox::Yes | QMessageBox::No,
                                                              QMessageBox::No) == QMessageBox::Yes;
    if (!yes) return;
    const std::size_t removed = options_.cache_store ? options_.cache_store->RemoveAll() : 0;
    // What was registered is gone: the next pass may load it again.
    module_->Register.Reset();
    Log(LogLevel::kNotice, "the store was emptied: " + std::to_string(removed) + " stored answers removed");
  } catch (...) {
    ReportError("file empty store click");
  }
}

void VelonixForm::StoreMore_Click() {
  try {
    if (store_dialog_) {
      store_dialog_->raise();
      store_dialog_->activateWindow();
      return;
    }
    store_dialog_ = new StoreSettingsDialog(
        store_controls_,
        [this](const StoreControls& controls) -> std::string {
          if (!store_->SaveStoreControls(controls))
            return "The settings file " + store_->FileName().toStdString() +
                   " cannot be written, so nothing was changed. Check that it is yours and writable.";
          UseStoreControls(controls);
          return "";
        },
        this);
    store_dialog_->setAttribute(Qt::WA_DeleteOnClose);
    store_dialog_->open();
  } catch (...) {
    ReportError("store more click");
  }
}

}  // namespace velonix

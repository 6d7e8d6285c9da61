// The Setting tab's "More..." dialog: the store's limit and the hosts kept
// out of it. Its own Ok stores both and puts them to use at once, through
// the apply hook; Cancel leaves everything as it was. A list with an entry
// that is no host name is not taken: the dialog says which, and stays open
// with the text as typed. Main thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "settings/store_settings.h"

class QLabel;
class QPlainTextEdit;
class QSpinBox;

namespace velonix {

class StoreSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  // apply stores and uses the values; it returns why it could not store
  // them, empty when it could.
  StoreSettingsDialog(StoreControls current, std::function<std::string(const StoreControls&)> apply,
                      QWidget* parent = nullptr);

  QSpinBox* Limit() const { return limit_; }
  QPlainTextEdit* Hosts() const { return hosts_; }
  QLabel* Problem() const { return problem_; }

  // What Ok does: true when the values were taken and the dialog closed.
  bool TakeValues();

 private:
  std::function<std::string(const StoreControls&)> apply_;
  QSpinBox* limit_;
  QPlainTextEdit* hosts_;
  QLabel* problem_;
};

}  // namespace velonix

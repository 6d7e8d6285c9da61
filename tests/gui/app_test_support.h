// The main window under test: a VelonixForm built against fakes and temporary
// folders (settings file, registry, instance lock), with its error boxes
// captured and its process end recorded instead of carried out.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "gui/velonix_form.h"
#include "gui/window_qt_app.h"
#include "platform/error_sink.h"
#include "platform/fake/fake_browser.h"
#include "platform/fake/fake_internet.h"
#include "platform/memory_registry.h"

namespace velonix::testing {

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    ASSERT_TRUE(dir_.isValid());
    QDir().mkpath(Path("config/Velonix"));
    QDir().mkpath(Path("run"));
  }

  void TearDown() override {
    internet_.ReleaseAll();
    forms_.clear();
  }

  QString Path(const QString& name) const { return dir_.path() + "/" + name; }
  QString SettingsFile() const { return Path("config/Velonix/Velonix.ini"); }

  void WriteSettings(const std::string& ini) {
    QFile file(SettingsFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(ini.c_str());
  }

  FormOptions Options(std::vector<std::string> arguments = {}) {
    FormOptions options;
    options.arguments = std::move(arguments);
    options.program_path = Path("velonix").toStdString();
    options.settings_file = SettingsFile();
    options.registry = &registry_;
    options.lock_folder = Path("run");
    options.internet = &internet_;
    options.make_browser = [this]() -> std::unique_ptr<BrowserWindows> {
      return std::make_unique<Forwarding>(browser_);
    };
    options.errors = &errors_;
    options.end_process = [this](int code) { exit_codes_.push_back(code); };
    options.help_base_url = "http://help.velonix.test/";
    options.autostart_file = Path("config/autostart/velonix.desktop").toStdString();
    return options;
  }

  VelonixForm& MakeForm(FormOptions options) {
    forms_.push_back(std::make_unique<VelonixForm>(std::move(options)));
    return *forms_.back();
  }

  // A started form, shown as after start-up (in the tray, or minimised where
  // there is none).
  VelonixForm& StartedForm(std::vector<std::string> arguments = {}) {
    VelonixForm& form = MakeForm(Options(std::move(arguments)));
    EXPECT_TRUE(form.Form_Load());
    form.ShowAfterStartUp();
    PumpOnce();
    return form;
  }

  // The browser collection is owned by the test; the form gets a forwarder.
  class Forwarding final : public BrowserWindows {
   public:
    explicit Forwarding(FakeBrowserWindows& fake) : fake_(fake) {}
    long Count() override { return fake_.Count(); }
    std::shared_ptr<BrowserWindow> Item(long i) override { return fake_.Item(i); }
    void SetWindowPosition(const std::string& hwnd) override { fake_.SetWindowPosition(hwnd); }

   private:
    FakeBrowserWindows& fake_;
  };

  QTemporaryDir dir_;
  FakeInternet internet_;  // before the forms: their workers use it
  FakeBrowserWindows browser_;
  MemoryRegistry registry_;
  CapturingErrorSink errors_;
  std::vector<int> exit_codes_;
  std::vector<std::unique_ptr<VelonixForm>> forms_;
};

}  // namespace velonix::testing

// Fakes of the window parts the core writes (platform/views.h), for tests.
//
// FakeMonitorView records the Monitor tab's lines and the cached updates that
// workers post; FakeUrlMenu keeps the ten entries of the Url menu as a fresh
// window design has them (captions "Url0".."Url9", all visible) and counts
// pop-ups; FakeShellView records what the tick asked of the shell;
// FakeStatusView keeps the status lines last shown and counts the showings;
// FakeLayerFigures answers the figures a test sets. Fields may
// be read and set directly on the main thread; the cached updates are posted
// from worker threads and are read through CachedUpdates().
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/run_figures.h"
#include "platform/views.h"

namespace velonix {

class FakeMonitorView : public MonitorView {
 public:
  std::atomic<bool> Shown{true};  // MonitorShown()
  std::vector<std::string> QueueLines;
  std::vector<std::string> ThreadLines;
  int QueueClears = 0;
  int ThreadClears = 0;

  // The (caption, file name) pairs posted so far, in order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> CachedUpdates() const;

  [[nodiscard]] bool MonitorShown() const override { return Shown.load(); }
  void ClearQueueList() override;
  void AddQueueLine(const std::string& line) override { QueueLines.push_back(line); }
  void ClearThreadList() override;
  void AddThreadLine(const std::string& line) override { ThreadLines.push_back(line); }
  void PostCachedUpdate(const std::string& label_caption, const std::string& file_name) override;

 private:
  mutable Mutex mutex_;
  std::vector<std::pair<std::string, std::string>> cached_updates_ GUARDED_BY(mutex_);
};

class FakeUrlMenu : public UrlMenu {
 public:
  FakeUrlMenu();

  std::array<std::string, 10> Captions;
  std::array<bool, 10> Visible{};
  int PopUps = 0;  // PopUpAtMouse() calls

  [[nodiscard]] std::string Caption(int index) const override { return Captions.at(Checked(index)); }
  void SetCaption(int index, const std::string& caption) override { Captions.at(Checked(index)) = caption; }
  void SetVisible(int index, bool visible) override { Visible.at(Checked(index)) = visible; }
  void PopUpAtMouse() override { ++PopUps; }

 private:
  static std::size_t Checked(int index);
};

class FakeShellView : public ShellView {
 public:
  std::vector<std::string> DisplayedPages;  // DisplayWebPage(url) calls
  int Maximized = 0;                        // MaximizeMainWindow() calls

  void DisplayWebPage(const std::string& url) override { DisplayedPages.push_back(url); }
  void MaximizeMainWindow() override { ++Maximized; }
};

class FakeStatusView : public StatusView {
 public:
  std::vector<std::string> Lines;
  std::string TipLine;
  int Shows = 0;

  void ShowStatus(const std::vector<std::string>& lines, const std::string& tip_line) override {
    Lines = lines;
    TipLine = tip_line;
    ++Shows;
  }
};

class FakeLayerFigures : public LayerFigureSource {
 public:
  LayerFigures Set;  // what Figures() answers

  [[nodiscard]] LayerFigures Figures() const override { return Set; }
};

}  // namespace velonix

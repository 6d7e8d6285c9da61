#include "platform/fake/fake_views.h"

#include <stdexcept>

namespace velonix {

std::vector<std::pair<std::string, std::string>> FakeMonitorView::CachedUpdates() const {
  MutexLock lock(mutex_);
  return cached_updates_;
}

void FakeMonitorView::ClearQueueList() {
  QueueLines.clear();
  ++QueueClears;
}

void FakeMonitorView::ClearThreadList() {
  ThreadLines.clear();
  ++ThreadClears;
}

void FakeMonitorView::PostCachedUpdate(const std::string& label_caption, const std::string& file_name) {
  MutexLock lock(mutex_);
  cached_updates_.emplace_back(label_caption, file_name);
}

FakeUrlMenu::FakeUrlMenu() {
  for (int i = 0; i < 10; ++i) {
    Captions[static_cast<std::size_t>(i)] = "Url" + std::to_string(i);
    Visible[static_cast<std::size_t>(i)] = true;
  }
}

std::size_t FakeUrlMenu::Checked(int index) {
  if (index < 0 || index >= 10) throw std::out_of_range("no Url menu entry " + std::to_string(index));
  return static_cast<std::size_t>(index);
}

}  // namespace velonix

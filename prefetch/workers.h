// Workers: the worker slots 1..20, the link and page each is loading
// (SlotUrl/SlotPage), and their start, test and stop.
//
// Threads: the slots are created, started and stopped on the main thread;
// SlotUrl/SlotPage are GUARDED_BY the engine lock, which the workers' wrappers
// hold when they read them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/critical_section.h"
#include "platform/thread_annotations.h"
#include "prefetch/slot_host.h"
#include "prefetch/thread_class.h"

namespace velonix {

class Workers {
 public:
  Workers(CriticalSection& critical, SlotHost& host) : critical_(critical), host_(host) {}
  // Asks every running worker to stop and waits for it (tests and an orderly
  // exit; the program itself ends busy workers by ending the process).
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::array<std::unique_ptr<ThreadClass>, kMaxSlots + 1> WorkerSlots;  // [0] unused
  std::atomic<int> ThreadCount{0};
  std::array<std::string, kMaxSlots + 1> SlotUrl GUARDED_BY(critical_);
  std::array<std::string, kMaxSlots + 1> SlotPage GUARDED_BY(critical_);

  // Creates the missing slots 1..count with that size limit in bytes.
  void CreateSlots(int count, double limit);
  void NavigateIEThread(int slot, const std::string& url);
  bool CheckBusyIEThread(int slot);
  void StopIEThread(int slot);
  void SetThreadCount(int count);
  // Asks every slot to stop and waits for the running ones.
  void StopAndJoinAll();
  std::uint32_t MainThreadFunction(ThreadClass& slot);
  // The slot's SlotPage (slot 0..20).
  std::string GetPageBrowser(int slot) EXCLUDES(critical_);
  std::string GetPageBrowserLocked(int slot) REQUIRES(critical_);
  // The error path of a run: clears the slot's SlotUrl and SlotPage.
  void ClearSlotLocked(int slot) REQUIRES(critical_);

  // For a pass that took the engine lock itself: tells the analysis (and
  // checks) that it is this part's lock.
  void AssertLockHeld() const ASSERT_CAPABILITY(critical_) { critical_.AssertHeld(); }

 private:
  std::string GetPageBrowserBody(int slot) REQUIRES(critical_);

  CriticalSection& critical_;
  SlotHost& host_;
};

}  // namespace velonix

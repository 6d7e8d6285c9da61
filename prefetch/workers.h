// Workers: the worker slots 1..20, the link and page each is loading
// (SlotUrl/SlotPage), and their start, test and stop.
//
// Threads: the slots (WorkerSlots) are created, started and stopped on the
// main thread, and only CreateSlots fills them; ThreadCount is atomic.
// SlotUrl/SlotPage are GUARDED_BY the engine lock, which the workers' wrappers
// hold when they read them; they change only through AssignSlot and
// ClearSlotLocked. The public readers take the lock; the "...Locked" ones run
// under a lock their caller holds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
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

  std::atomic<int> ThreadCount{0};
  // The slot 1..20, or null when it was never created (or out of range).
  [[nodiscard]] ThreadClass* WorkerSlot(int slot) const;

  // Creates the missing slots 1..count with that size limit in bytes.
  void CreateSlots(int count, double limit);
  void NavigateIEThread(int slot, const std::string& url);
  bool CheckBusyIEThread(int slot);
  void StopIEThread(int slot);
  void SetThreadCount(int count);
  // Asks every slot to stop and waits for the running ones.
  void StopAndJoinAll();
  std::uint32_t MainThreadFunction(ThreadClass& slot);
  // The slot's SlotPage (slot 0..20), with an error box for another number.
  std::string GetPageBrowser(int slot) EXCLUDES(critical_);
  std::string GetPageBrowserLocked(int slot) REQUIRES(critical_);

  // --- SlotUrl/SlotPage (slot 0..20; another number throws out_of_range) ----
  std::string SlotUrlOf(int slot) const EXCLUDES(critical_);
  std::string SlotUrlOfLocked(int slot) const REQUIRES(critical_);
  std::string SlotPageOf(int slot) const EXCLUDES(critical_);
  // The slot is given a link found on page (dispatch, before it starts the
  // run), framed under pages of scope `above` when page is a frame.
  void AssignSlot(int slot, const std::string& url, const std::string& page,
                  std::optional<AddressScope> above = std::nullopt) EXCLUDES(critical_);
  void AssignSlotLocked(int slot, const std::string& url, const std::string& page,
                        std::optional<AddressScope> above = std::nullopt) REQUIRES(critical_);
  // The scope of the pages above the slot's page (nullopt: it is a top page).
  std::optional<AddressScope> SlotAboveLocked(int slot) const REQUIRES(critical_);
  // The slot's link is over (dispatch), or its run failed: SlotUrl and SlotPage
  // are emptied. Slots outside 1..20 are passed over.
  void ClearSlotLocked(int slot) REQUIRES(critical_);
  // The page has closed: every counted slot loading a link of it is told to stop.
  void StopPageSlotsLocked(const std::string& page) REQUIRES(critical_);

  // For a pass that took the engine lock itself: tells the analysis (and
  // checks) that it is this part's lock.
  void AssertLockHeld() const ASSERT_CAPABILITY(critical_) { critical_.AssertHeld(); }

 private:
  CriticalSection& critical_;
  SlotHost& host_;

  // Main thread: filled by CreateSlots. [0] unused.
  std::array<std::unique_ptr<ThreadClass>, kMaxSlots + 1> WorkerSlots;
  // Protected by critical_.
  std::array<std::string, kMaxSlots + 1> SlotUrl GUARDED_BY(critical_);
  std::array<std::string, kMaxSlots + 1> SlotPage GUARDED_BY(critical_);
  std::array<std::optional<AddressScope>, kMaxSlots + 1> SlotAbove GUARDED_BY(critical_);
};

}  // namespace velonix

#pragma once

// A recording input sink for tests. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/input_injector.h"

namespace corvala {

class FakeInputInjector : public InputInjector {
 public:
  // Records the batch and reports it injected in full, unless a short count was
  // scripted for this call.
  std::uint32_t send_input(std::span<const InputRecord> batch) override;
  // Records the announcement with the number of send_input calls made before it.
  void prepare(std::span<const InputRecord> records) override;
  // A held send (below) returns at once, injecting nothing.
  void interrupt() override;
  void resume() override;

  // From now on every send_input call outside an interrupt waits, before it
  // records anything, until release_sends() or interrupt(); an interrupted one
  // reports nothing injected.
  void hold_sends();
  void release_sends();
  // Wait (bounded by `guard`) until a send_input call waits at the gate, and
  // until `count` calls have been recorded in all (a held call that was
  // interrupted is not).
  bool wait_for_held_send(std::chrono::milliseconds guard = std::chrono::seconds(10)) const;
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds guard = std::chrono::seconds(10)) const;
  std::size_t interrupt_count() const;
  std::size_t resume_count() const;
  // Whether interrupt() was called more recently than resume().
  bool interrupted() const;

  // The call with this index (0 = the first send_input call ever made to this
  // object) reports `accepted` records injected; only those are kept in
  // injected(). accepted is capped at the batch size.
  void accept_only(std::size_t call_index, std::uint32_t accepted);

  // Every batch as it was offered, one entry per send_input call.
  std::vector<std::vector<InputRecord>> batches() const;
  // The records reported injected, in order, over all calls.
  std::vector<InputRecord> injected() const;
  std::size_t call_count() const;
  struct Announcement {
    std::size_t calls_before = 0;
    std::vector<InputRecord> records;
  };
  std::vector<Announcement> announcements() const;
  // Forgets the recorded batches and injected records (call indices keep counting).
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool holding_ = false;
  std::size_t waiting_at_gate_ = 0;
  std::size_t interrupts_ = 0;
  std::size_t resumes_ = 0;
  std::vector<std::vector<InputRecord>> batches_;
  std::vector<InputRecord> injected_;
  std::map<std::size_t, std::uint32_t> short_counts_;
  std::vector<Announcement> announcements_;
  std::size_t calls_ = 0;
};

}  // namespace corvala

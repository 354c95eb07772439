// The records the driver hands a client's threads (the device list, the
// ability, button, image-information and NVM records): one per thread,
// kept until that thread's next call that hands it one.  A thread reads the
// record it was handed while another thread's call builds its own, so no
// call ever writes under a reader; the record of a thread that has ended
// goes with the next thread's new record.
#pragma once

#include <map>
#include <memory>
#include <thread>

namespace thread_records {
// Lives as long as the calling thread: a record kept for a thread whose
// token has gone belongs to nobody any more.
inline std::weak_ptr<const int> ThisThreadToken() {
  thread_local const std::shared_ptr<const int> token = std::make_shared<const int>(0);
  return token;
}
}  // namespace thread_records

// The caller holds the lock that guards the set (its owner's member says
// which).
template <class Record>
class ThreadRecords {
 public:
  // The calling thread's record: the one it was handed last, or a new one
  // (value-initialised) the first time it asks.
  Record& Mine() {
    const std::thread::id id = std::this_thread::get_id();
    auto it = m_slots.find(id);
    if (it != m_slots.end() && !it->second.token.expired()) return *it->second.record;
    // A thread that ended may have left its id to this one.
    std::erase_if(m_slots, [](const auto& slot) { return slot.second.token.expired(); });
    Slot& slot = m_slots[id];
    slot.token = thread_records::ThisThreadToken();
    slot.record = std::make_unique<Record>();
    return *slot.record;
  }
  // Lets every thread's record go.
  void Clear() { m_slots.clear(); }
  size_t Count() const { return m_slots.size(); }

 private:
  struct Slot {
    std::weak_ptr<const int> token;
    std::unique_ptr<Record> record;
  };
  std::map<std::thread::id, Slot> m_slots;
};

#include "bridge/listener/deadline_list.h"

namespace listener {

void DeadlineList::Add(DeadlineEntry* entry, std::chrono::steady_clock::time_point deadline) {
  Remove(entry);
  entry->m_deadline = deadline;
  entry->m_linked = true;
  // From the back: a later deadline is the rule, an earlier one the exception.
  DeadlineEntry* after = m_back;
  while (after != nullptr && after->m_deadline > deadline) after = after->m_previous;
  entry->m_previous = after;
  entry->m_next = after != nullptr ? after->m_next : m_front;
  (entry->m_next != nullptr ? entry->m_next->m_previous : m_back) = entry;
  (after != nullptr ? after->m_next : m_front) = entry;
  Arm();
}

void DeadlineList::Remove(DeadlineEntry* entry) {
  if (!entry->m_linked) return;
  (entry->m_previous != nullptr ? entry->m_previous->m_next : m_front) = entry->m_next;
  (entry->m_next != nullptr ? entry->m_next->m_previous : m_back) = entry->m_previous;
  entry->m_previous = entry->m_next = nullptr;
  entry->m_linked = false;
  // The timer stays as it is: when it fires for an entry that has gone, it moves on to the
  // next front.
}

void DeadlineList::Clear() {
  while (m_front != nullptr) Remove(m_front);
}

void DeadlineList::Arm() {
  if (m_front == nullptr) return;
  if (m_armed && m_armedFor <= m_front->m_deadline) return;
  m_armed = true;
  m_armedFor = m_front->m_deadline;
  m_timer.expires_at(m_armedFor);
  m_timer.async_wait([this](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;  // re-armed earlier, or shut down
    m_armed = false;
    OnTimer();
  });
}

void DeadlineList::OnTimer() {
  const auto now = std::chrono::steady_clock::now();
  while (m_front != nullptr && m_front->m_deadline <= now) {
    DeadlineEntry* due = m_front;
    Remove(due);
    due->OnDeadline();
  }
  Arm();
}

}  // namespace listener

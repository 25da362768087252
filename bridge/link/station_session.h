#pragma once
// What a link's shared state needs of the station session that owns it (CZELLink): whether
// the station takes status and storage messages yet, and the few things only the session can
// do — send the storage info, drop the connection so that it is renewed, show a new note.
//
// Threads: called from the recorder client's threads (report translations, under the
// connection lock) and from the link thread; every operation only reads atomics, sets events,
// posts a window message or sends under the connection lock.

#include <cstdint>
#include <string_view>

class CStationSession {
 public:
  virtual bool IsRegistered() const = 0;
  virtual uint32_t StationVersion() const = 0;
  virtual bool HasStationConnection() const = 0;
  // Sends the state's storage info, stamped with the current time: now when the station has
  // taken the device description, else with the registration.
  virtual void SendStorageInfo() = 0;
  // Wakes everything that waits on the connection and makes the link thread reconnect; the
  // main window shows the link down. The reason goes into the link's trace line.
  virtual void RequestReconnect(std::string_view reason) = 0;
  // The status note changed.
  virtual void NoteChanged() = 0;
  // A trace line of this link (named by the session).
  virtual void TraceLine(std::string_view text) = 0;

 protected:
  ~CStationSession() = default;
};

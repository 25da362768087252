#pragma once
// What the main window's service needs from the world outside the window: the station
// transport, links to run and the firewall. The program's backend uses the
// real ones (bridge_backend.h); tests give fakes that record what happened and where.
//
// Threads: the backend is owned by the main window and called on the window thread, except
// that a link's destructor runs on the work2 thread (or at the window's destruction).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/config/link_record.h"
#include "bridge/health/link_health.h"

// One running link of a record (CZELLink in the program).
class RunningLink {
 public:
  // Waits for the link's own thread to end, so it never runs on the window thread while the
  // window lives.
  virtual ~RunningLink() = default;

  // Starts the link's thread with the record's settings; the row is where it reports.
  [[nodiscard]] virtual bool Start(const tagZELClientData& record, uint32_t row) = 0;
  // Asks the link to log out and end (its disconnect-request event).
  virtual void RequestStop() = 0;
  // The row moved (the list was sorted or a row above it deleted).
  virtual void SetRow(uint32_t row) = 0;
  // The note the link wants shown in the list; any thread.
  virtual std::string StatusNote() const = 0;
  // How the link stands now, for the status column's colour and icon; any thread, no waiting.
  virtual health::HealthLevel Level() const { return health::HealthLevel::kDown; }
};

class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;

  // Window creation: brings up the station transport; false (traced) fails the creation.
  [[nodiscard]] virtual bool OpenTransport() = 0;
  // Window destruction, after every link is gone.
  virtual void CloseTransport() = 0;
  // Window destruction, before any link is destroyed: stops the embedded HTTP listener if it
  // runs, so that no push reaches a client while its link goes away.
  virtual void StopListener() = 0;
  // Null when no link can be made.
  virtual std::unique_ptr<RunningLink> CreateLink() = 0;
  // Opens the listener port in the firewall that decides on this machine. Returns at once: the
  // step runs off the window thread and traces what it changed.
  virtual void EnsureFirewallRule(int port) = 0;
  // The service stopped (its links were asked to end): what the links measured while it ran
  // may be told.
  virtual void ServiceStopped() {}
  // The configured links (after every change of the records) and whether the service runs,
  // for those who read the links' health without the window.
  virtual void LinksConfigured(std::vector<health::LinkIdentity> /*links*/) {}
  virtual void ServiceStateChanged(bool /*on*/) {}
};

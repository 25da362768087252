#pragma once
// What the event server may spend on the senders it serves; tests shorten the times.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

// The limits a server facing untrusted senders needs.
struct EventServerOptions {
  std::size_t maxHeaderBytes = 64 * 1024;         // larger: connection closed, no answer
  std::size_t maxBodyBytes = 16 * 1024 * 1024;    // larger: answered, dropped, traced
  std::size_t bodyBudgetBytes = 64 * 1024 * 1024; // all bodies being received together
  std::chrono::milliseconds requestDeadline{10'000};  // to receive one whole request
  std::size_t maxConnections = 4096;              // beyond: accepted and closed at once
  unsigned threads = 2;                           // the I/O pool

  // Tests only: holds back the hand-off of requests to their owners. Called on an I/O thread
  // with the sender and the hand-off, which the gate must run exactly once, from any thread,
  // while the server runs; the request is answered after its hand-off. Empty: handed off at once.
  std::function<void(std::string_view sender, std::function<void()> handOff)> handOffGate;
};


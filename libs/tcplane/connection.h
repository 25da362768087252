#pragma once
// One framed TCP connection of the transport.
//
// Socket work runs on m_strand (an I/O thread); OnReceive and OnDisconnect run in order on
// m_delivery (a callback thread). Reads fill one input buffer, small at first and grown to hold
// the largest frame met so far (station messages are mostly a few dozen bytes, a thousand idle
// connections should not each hold room for the largest); the complete messages in it are
// delivered as one batch, and the next read starts only after the batch was handed over, so a
// message's bytes stay valid during OnReceive. m_queueLock guards m_queue, m_queuedBytes,
// m_closing and m_writeScheduled; every other member belongs to m_strand. Kept alive by the
// engine's table and by its own pending handlers; the callback object is not owned.
//
// A socket closed while input waits unread in it resets the connection, and the peer's kernel
// may then throw away bytes it had not yet been given: so the owner's close ends the sending
// side first and reads on (discarding) until the peer closes, and a failed write lets the
// reader take what the peer sent before it went. Both last at most the engine's close wait.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/tcplane/frame.h"
#include "libs/tcplane/tcplane.h"

namespace tcplane {

class Engine;

inline constexpr size_t kMaxQueuedBuffers = 512;
inline constexpr size_t kMaxQueuedBytes = size_t{1} << 20;
inline constexpr size_t kMaxBuffersPerWrite = 64;
// The input buffer starts at kInitialInputSize and grows to whole frames, up to two largest ones.
inline constexpr size_t kInitialInputSize = 1024;
inline constexpr size_t kMaxInputSize = 2 * (kFrameHeaderSize + kTcplaneMaxMessage);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Engine& engine, int handle, boost::asio::ip::tcp::socket socket, CLinkCallBack* callback);

  void Start();
  [[nodiscard]] int Send(const WsSendBuffer& buffer);
  // From any thread: refuses further sends at once, then closes in order on the I/O strand.
  void Close();
  // From any thread: refuses further sends and closes the socket at once.
  void Abort();

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  void ReadMore();
  // Room behind the received bytes for the rest of the frame they begin (at least a read's
  // worth); moves them to the front first.
  void MakeRoom();
  void OnRead(const boost::system::error_code& error, size_t count);
  void AfterDelivery();
  void StartWrite();
  void OnWritten(const boost::system::error_code& error);
  void BeginClose();
  void ShutdownSending();
  // Closes the socket when the reading side has not ended by then.
  void StartCloseWait();
  void CloseSocket();
  void FinishIfDone();

  Engine& m_engine;
  const int m_handle;
  CLinkCallBack* const m_callback;
  boost::asio::ip::tcp::socket m_socket;
  Strand m_strand;
  boost::asio::strand<boost::asio::thread_pool::executor_type> m_delivery;

  std::unique_ptr<uint8_t[]> m_input;  // received bytes in [m_inputStart, m_inputEnd)
  size_t m_inputSize = 0;
  size_t m_inputStart = 0;
  size_t m_inputEnd = 0;
  std::vector<std::span<const uint8_t>> m_batch;
  bool m_dropAfterDelivery = false;
  bool m_reading = false;       // a read or its OnReceive is under way
  bool m_writing = false;       // an async_write is under way
  bool m_socketClosed = false;
  bool m_discardInput = false;  // the owner closed: what still arrives is read and dropped
  bool m_sendingShut = false;
  bool m_closeWaitPending = false;
  boost::asio::steady_timer m_closeWait;
  bool m_finished = false;      // OnDisconnect is on its way
  std::vector<WsSendBuffer> m_inFlight;
  std::vector<std::array<uint8_t, kFrameHeaderSize>> m_lengths;
  std::vector<boost::asio::const_buffer> m_gather;

  std::mutex m_queueLock;
  std::deque<WsSendBuffer> m_queue;
  size_t m_queuedBytes = 0;
  bool m_closing = false;
  bool m_writeScheduled = false;
};

}  // namespace tcplane

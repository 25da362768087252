#pragma once
// One framed TCP connection of the transport.
//
// Socket work runs on m_strand (an I/O thread); OnReceive and OnDisconnect run in order on
// m_delivery (a callback thread). A message's bytes stay valid during OnReceive because the
// next read starts only after it returns. m_queueLock guards m_queue, m_queuedBytes,
// m_closing and m_writeScheduled; every other member belongs to m_strand. Kept alive by the
// engine's table and by its own pending handlers; the callback object is not owned.

#include <boost/asio/ip/tcp.hpp>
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

inline constexpr size_t kMaxQueuedBuffers = 512;
inline constexpr size_t kMaxQueuedBytes = size_t{1} << 20;
inline constexpr size_t kMaxBuffersPerWrite = 64;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(int handle, boost::asio::ip::tcp::socket socket, boost::asio::thread_pool& callbacks,
             CLinkCallBack* callback);

  void Start();
  int Send(const WsSendBuffer& buffer);
  // From any thread: refuses further sends at once, closes the socket on the I/O strand.
  void Close();

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  void ReadHeader();
  void OnHeader(const boost::system::error_code& error);
  void OnBody(const boost::system::error_code& error);
  void AfterReceive();
  void StartWrite();
  void OnWritten(const boost::system::error_code& error);
  void CloseSocket();
  void FinishIfDone();

  const int m_handle;
  CLinkCallBack* const m_callback;
  boost::asio::ip::tcp::socket m_socket;
  Strand m_strand;
  boost::asio::strand<boost::asio::thread_pool::executor_type> m_delivery;

  std::array<uint8_t, kFrameHeaderSize> m_header{};
  std::vector<uint8_t> m_body;
  bool m_reading = false;       // a read or its OnReceive is under way
  bool m_writing = false;       // an async_write is under way
  bool m_socketClosed = false;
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

/*
 * Moves framed messages between one socket and its owner's callback. Inbound, ReadMore, OnRead and
 * AfterDelivery form a loop that goes from the I/O strand to the delivery strand and back, with
 * one batch under way at a time. Outbound, Send queues buffers under the lock, and StartWrite and
 * OnWritten drain the queue in gathered writes. Both directions and the close timer meet in
 * FinishIfDone, which reports the disconnect once the socket is closed and none of them is
 * pending.
 */
#include "libs/tcplane/connection.h"

#include "libs/tcplane/engine.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tcplane {

namespace asio = boost::asio;

// The initialisers depend on member order: m_strand is built from the socket's executor and
// m_closeWait from m_strand.
Connection::Connection(Engine& engine, int handle, asio::ip::tcp::socket socket, CLinkCallBack* callback)
    : m_engine(engine),
      m_handle(handle),
      m_callback(callback),
      m_socket(std::move(socket)),
      m_strand(asio::make_strand(m_socket.get_executor())),
      m_delivery(asio::make_strand(engine.Callbacks().get_executor())),
      m_closeWait(m_strand) {}

// Separate from the constructor because shared_from_this works only once a shared_ptr owns the
// object.
void Connection::Start() {
  asio::post(m_strand, [self = shared_from_this()] { self->ReadMore(); });
}

// The bytes are not copied: the write reads straight from pBuffer, so they must stay unchanged
// until OnSendComplete. An accepted buffer gets that call once, from OnWritten or, if it never
// left the queue, from FinishIfDone.
int Connection::Send(const WsSendBuffer& buffer) {
  if (buffer.pBuffer == nullptr || buffer.dwLength == 0 || buffer.dwLength > kTcplaneMaxMessage) {
    return kWsSendRefused;
  }
  std::lock_guard lock(m_queueLock);
  if (m_closing) return kWsSendRefused;
  // An empty queue takes a message of any permitted size; otherwise the total may not pass 1048576
  // bytes, so with 1048000 queued another 600 is answered with busy. Buffers already handed to a
  // write no longer count.
  if (m_queue.size() >= kMaxQueuedBuffers ||
      (!m_queue.empty() && m_queuedBytes + buffer.dwLength > kMaxQueuedBytes)) {
    return kWsSendBusy;
  }
  m_queue.push_back(buffer);
  m_queuedBytes += buffer.dwLength;
  // The flag stays set until StartWrite finds nothing to take, so sends made during a write only
  // queue and two writes never overlap.
  if (!m_writeScheduled) {
    m_writeScheduled = true;
    asio::post(m_strand, [self = shared_from_this()] { self->StartWrite(); });
  }
  return kWsSendAccepted;
}

void Connection::Close() {
  {
    std::lock_guard lock(m_queueLock);
    m_closing = true;
  }
  asio::post(m_strand, [self = shared_from_this()] { self->BeginClose(); });
}

void Connection::Abort() {
  {
    std::lock_guard lock(m_queueLock);
    m_closing = true;
  }
  asio::post(m_strand, [self = shared_from_this()] { self->CloseSocket(); });
}

void Connection::ReadMore() {
  // The socket can be closed while a batch is being delivered; the read loop then ends here
  // instead of in OnRead.
  if (m_socketClosed) {
    m_reading = false;
    FinishIfDone();
    return;
  }
  MakeRoom();
  m_reading = true;
  m_socket.async_read_some(
      asio::buffer(m_input.get() + m_inputEnd, m_inputSize - m_inputEnd),
      asio::bind_executor(m_strand, [self = shared_from_this()](const boost::system::error_code& error,
                                                                size_t count) { self->OnRead(error, count); }));
}

void Connection::OnRead(const boost::system::error_code& error, size_t count) {
  // End of stream and the abort caused by CloseSocket arrive here too, not just network failures.
  if (error) {
    m_reading = false;
    CloseSocket();
    return;
  }
  m_inputEnd += count;
  if (m_discardInput) {
    m_inputStart = m_inputEnd = 0;
    ReadMore();
    return;
  }
  m_batch.clear();
  // The spans in m_batch point into m_input, so the buffer must not move or be refilled before
  // AfterDelivery.
  std::span<const uint8_t> received(m_input.get() + m_inputStart, m_inputEnd - m_inputStart);
  FrameScan scan = ScanFrames(received, m_batch);
  // Messages before a broken header were whole; they still arrive, then the connection drops.
  m_dropAfterDelivery = scan.broken;
  if (m_batch.empty() && scan.broken) {
    m_reading = false;
    CloseSocket();
    return;
  }
  if (m_batch.empty()) {
    ReadMore();
    return;
  }
  m_inputStart += scan.consumed;
  // The owner may block in OnReceive; the I/O thread must not, so the messages go to the
  // connection's delivery sequence and the next read waits for them.
  asio::post(m_delivery, [self = shared_from_this()] {
    for (std::span<const uint8_t> message : self->m_batch) {
      self->m_callback->OnReceive(self->m_handle, message.data(), static_cast<uint32_t>(message.size()));
    }
    // Back to the strand that owns the input members. m_reading has stayed true throughout, which
    // keeps OnDisconnect behind the last message.
    asio::post(self->m_strand, [self] { self->AfterDelivery(); });
  });
}

void Connection::AfterDelivery() {
  if (m_dropAfterDelivery) {
    m_reading = false;
    CloseSocket();
    return;
  }
  if (m_inputStart == m_inputEnd) {
    m_inputStart = m_inputEnd = 0;
    // A large message has gone; the idle connection goes back to the small buffer.
    if (m_inputSize > kInitialInputSize) {
      m_input.reset();
      m_inputSize = 0;
    }
  }
  ReadMore();
}

// Chooses among three outcomes: leave the buffer alone, shift the pending bytes to the front, or
// allocate a larger one. A 1024-byte buffer meeting a 5000-byte message grows to 5000 plus the
// header, because doubling would give only 2048.
void Connection::MakeRoom() {
  const size_t pending = m_inputEnd - m_inputStart;
  size_t wanted = std::max(kInitialInputSize, pending + kFrameHeaderSize);
  if (pending >= kFrameHeaderSize) {
    // The scan has refused any header that breaks the framing: this one announces a frame.
    if (std::optional<uint32_t> length =
            FrameLength(std::span<const uint8_t, kFrameHeaderSize>(m_input.get() + m_inputStart, kFrameHeaderSize)))
      wanted = std::max(wanted, kFrameHeaderSize + *length);
  }
  // The frame fits where it is; wanted exceeds what is pending, so there is room to read.
  if (m_input && m_inputSize - m_inputStart >= wanted) return;
  if (m_input && m_inputSize >= wanted) {
    // m_inputStart is above zero here, or the check before would have returned, so this forward
    // copy to a lower address may overlap its source.
    std::copy(m_input.get() + m_inputStart, m_input.get() + m_inputEnd, m_input.get());
  } else {
    size_t size = std::min(kMaxInputSize, std::max(wanted, 2 * m_inputSize));
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(size);
    if (pending > 0) std::copy(m_input.get() + m_inputStart, m_input.get() + m_inputEnd, grown.get());
    m_input = std::move(grown);
    m_inputSize = size;
  }
  m_inputEnd = pending;
  m_inputStart = 0;
}

void Connection::StartWrite() {
  {
    std::lock_guard lock(m_queueLock);
    // After a close the remaining buffers stay queued, and FinishIfDone reports them as unsent.
    if (m_closing || m_queue.empty()) {
      m_writeScheduled = false;
    } else {
      size_t count = std::min(m_queue.size(), kMaxBuffersPerWrite);
      for (size_t i = 0; i < count; ++i) {
        m_inFlight.push_back(m_queue.front());
        m_queuedBytes -= m_queue.front().dwLength;
        m_queue.pop_front();
      }
    }
  }
  if (m_inFlight.empty()) {
    FinishIfDone();
    return;
  }
  // Sized before the loop because m_gather keeps pointers into m_lengths; growing it later would
  // leave them dangling.
  m_lengths.resize(m_inFlight.size());
  m_gather.clear();
  for (size_t i = 0; i < m_inFlight.size(); ++i) {
    WriteFrameHeader(m_inFlight[i].dwLength, m_lengths[i]);
    m_gather.emplace_back(m_lengths[i].data(), m_lengths[i].size());
    m_gather.emplace_back(m_inFlight[i].pBuffer, m_inFlight[i].dwLength);
  }
  m_writing = true;
  asio::async_write(m_socket, m_gather,
                    asio::bind_executor(m_strand, [self = shared_from_this()](
                                                      const boost::system::error_code& error, size_t) {
                      self->OnWritten(error);
                    }));
}

void Connection::OnWritten(const boost::system::error_code& error) {
  m_writing = false;
  std::vector<WsSendBuffer> done;
  done.swap(m_inFlight);
  // A failed write reports its whole batch as failed, even buffers whose bytes may already have
  // gone out. The lock is not held, so the callback may call Send.
  for (WsSendBuffer& buffer : done) m_callback->OnSendComplete(m_handle, &buffer, error ? 1 : 0);
  if (error) {
    {
      std::lock_guard lock(m_queueLock);
      m_closing = true;
    }
    // The peer's last messages may still wait in the socket; the reader ends on its own once
    // they are taken.
    StartCloseWait();
    FinishIfDone();
    return;
  }
  // The close began during this write and left the shutdown to its completion.
  if (m_discardInput) {
    ShutdownSending();
    return;
  }
  StartWrite();
}

void Connection::BeginClose() {
  if (m_socketClosed || m_discardInput) return;
  m_discardInput = true;
  StartCloseWait();
  // A write under way finishes first; its completion ends the sending side.
  if (!m_writing) ShutdownSending();
}

void Connection::ShutdownSending() {
  if (m_sendingShut || m_socketClosed) return;
  m_sendingShut = true;
  boost::system::error_code error;
  m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  // The shutdown fails when the connection is already gone, and then there is no peer close to
  // wait for.
  if (error) CloseSocket();
}

void Connection::StartCloseWait() {
  if (m_closeWaitPending || m_socketClosed) return;
  m_closeWaitPending = true;
  m_closeWait.expires_after(std::chrono::milliseconds(m_engine.CloseWaitMs()));
  m_closeWait.async_wait(
      asio::bind_executor(m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
        // Cleared first, since FinishIfDone does nothing while the wait counts as pending.
        self->m_closeWaitPending = false;
        if (error) {
          self->FinishIfDone();
        } else {
          self->CloseSocket();
        }
      }));
}

// May be called repeatedly. Closing makes a pending read or write complete with an error, and its
// handler then comes back to FinishIfDone.
void Connection::CloseSocket() {
  {
    std::lock_guard lock(m_queueLock);
    m_closing = true;
  }
  if (!m_socketClosed) {
    m_socketClosed = true;
    boost::system::error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    // The cancelled wait still runs its handler, so the connection cannot finish before that has
    // happened.
    if (m_closeWaitPending) m_closeWait.cancel();
  }
  FinishIfDone();
}

void Connection::FinishIfDone() {
  if (m_finished || !m_socketClosed || m_reading || m_writing || m_closeWaitPending) return;
  m_finished = true;
  // Swapped out under the lock and reported outside it, so a callback that calls Send does not
  // deadlock. m_closing is already set, so nothing can be queued afterwards.
  std::deque<WsSendBuffer> unsent;
  {
    std::lock_guard lock(m_queueLock);
    unsent.swap(m_queue);
    m_queuedBytes = 0;
  }
  for (WsSendBuffer& buffer : unsent) m_callback->OnSendComplete(m_handle, &buffer, 1);
  asio::post(m_delivery, [self = shared_from_this()] {
    self->m_callback->OnDisconnect(self->m_handle);
    // Comes last because it may release Engine::Stop, which waits until every owner has had its
    // OnDisconnect.
    self->m_engine.ConnectionEnded();
  });
}

}  // namespace tcplane

#include "libs/tcplane/connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tcplane {

namespace asio = boost::asio;

Connection::Connection(int handle, asio::ip::tcp::socket socket, asio::thread_pool& callbacks,
                       CLinkCallBack* callback)
    : m_handle(handle),
      m_callback(callback),
      m_socket(std::move(socket)),
      m_strand(asio::make_strand(m_socket.get_executor())),
      m_delivery(asio::make_strand(callbacks.get_executor())) {}

void Connection::Start() {
  asio::post(m_strand, [self = shared_from_this()] { self->ReadHeader(); });
}

int Connection::Send(const WsSendBuffer& buffer) {
  if (buffer.pBuffer == nullptr || buffer.dwLength == 0 || buffer.dwLength > kTcplaneMaxMessage) {
    return kWsSendRefused;
  }
  std::lock_guard lock(m_queueLock);
  if (m_closing) return kWsSendRefused;
  if (m_queue.size() >= kMaxQueuedBuffers ||
      (!m_queue.empty() && m_queuedBytes + buffer.dwLength > kMaxQueuedBytes)) {
    return kWsSendBusy;
  }
  m_queue.push_back(buffer);
  m_queuedBytes += buffer.dwLength;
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
  asio::post(m_strand, [self = shared_from_this()] { self->CloseSocket(); });
}

void Connection::ReadHeader() {
  if (m_socketClosed) {
    m_reading = false;
    FinishIfDone();
    return;
  }
  m_reading = true;
  asio::async_read(m_socket, asio::buffer(m_header),
                   asio::bind_executor(m_strand, [self = shared_from_this()](
                                                     const boost::system::error_code& error, size_t) {
                     self->OnHeader(error);
                   }));
}

void Connection::OnHeader(const boost::system::error_code& error) {
  std::optional<uint32_t> length;
  if (!error) length = FrameLength(m_header);
  if (!length) {
    m_reading = false;
    CloseSocket();
    return;
  }
  m_body.resize(*length);
  asio::async_read(m_socket, asio::buffer(m_body),
                   asio::bind_executor(m_strand, [self = shared_from_this()](
                                                     const boost::system::error_code& bodyError, size_t) {
                     self->OnBody(bodyError);
                   }));
}

void Connection::OnBody(const boost::system::error_code& error) {
  if (error) {
    m_reading = false;
    CloseSocket();
    return;
  }
  // The owner may block in OnReceive; the I/O thread must not, so the message goes to the
  // connection's delivery sequence and the next read waits for it to return.
  asio::post(m_delivery, [self = shared_from_this()] {
    self->m_callback->OnReceive(self->m_handle, self->m_body.data(),
                                static_cast<uint32_t>(self->m_body.size()));
    asio::post(self->m_strand, [self] { self->AfterReceive(); });
  });
}

void Connection::AfterReceive() { ReadHeader(); }

void Connection::StartWrite() {
  {
    std::lock_guard lock(m_queueLock);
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
  for (WsSendBuffer& buffer : done) m_callback->OnSendComplete(m_handle, &buffer, error ? 1 : 0);
  if (error) {
    {
      std::lock_guard lock(m_queueLock);
      m_closing = true;
    }
    CloseSocket();
    return;
  }
  StartWrite();
}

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
  }
  FinishIfDone();
}

void Connection::FinishIfDone() {
  if (m_finished || !m_socketClosed || m_reading || m_writing) return;
  m_finished = true;
  std::deque<WsSendBuffer> unsent;
  {
    std::lock_guard lock(m_queueLock);
    unsent.swap(m_queue);
    m_queuedBytes = 0;
  }
  for (WsSendBuffer& buffer : unsent) m_callback->OnSendComplete(m_handle, &buffer, 1);
  asio::post(m_delivery, [self = shared_from_this()] { self->m_callback->OnDisconnect(self->m_handle); });
}

}  // namespace tcplane

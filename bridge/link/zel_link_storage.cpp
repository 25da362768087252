// The registration message and the storage info, built from what the recorder reported.
#include "bridge/link/byte_io.h"
#include "bridge/link/outbound_messages.h"
#include "bridge/link/zel_link.h"
#include "platform/trace.h"

// Keeps both messages as finished bytes, built with an empty time. Each send of the storage info
// puts the local time into a copy, so the stored one can be reused. Where both locks are needed,
// the connection lock is taken before the data lock, as in the disk handler.
void CZELLink::RebuildDeviceInfo() {
  std::lock_guard lock(m_connectionLock);
  uint16_t port = m_client != nullptr ? m_client->DevicePort() : kDefaultDevicePort;
  std::lock_guard data(m_dataLock);
  m_deviceInfoMessage = zel::BuildDeviceInfo(m_device, port, platform::SYSTEMTIME{});
}

void CZELLink::BuildStorageInfo() {
  std::vector<uint8_t> message;
  {
    std::lock_guard data(m_dataLock);
    m_storageInfo.clear();
    m_storageAlarmRaised = false;
    std::span<const ZELSTORAGEGROUP> groups(m_groups, m_groupCount);
    m_storageInfo = zel::BuildStorageInfo(groups, platform::SYSTEMTIME{});
    m_diskCount = 0;
    for (const ZELSTORAGEGROUP& group : groups) m_diskCount += static_cast<uint32_t>(group.disks.size());
    // From here on HandleRaysharpDisks compares new lists with these groups instead of refilling
    // them.
    m_storageInfoBuilt = true;
  }
  SendStorageInfoAnswer();
}

void CZELLink::SendStorageInfoAnswer() {
  std::vector<uint8_t> message;
  {
    std::lock_guard data(m_dataLock);
    if (m_storageInfo.empty()) return;
    message = m_storageInfo;
  }
  zel::PatchTime(message, zel::kStorageInfoTimeOffset, platform::GetLocalTime());
  Send(message, kReleaseAnswer);
}

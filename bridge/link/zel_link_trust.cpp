// The station's key against the one pinned to its address: a key met for the first time is
// pinned once a login with it succeeded; another key, or none from a station that offered one,
// gets no credentials.
#include <utility>

#include "bridge/config/settings_files.h"
#include "bridge/lang/language.h"
#include "bridge/link/login_credentials.h"
#include "bridge/link/zel_link.h"

int CZELLink::CheckStationKey(const std::optional<trust::Fingerprint>& offered) {
  if (!m_pins) return zel::kLoginOk;
  const trust::PinLookup pin = m_pins->Find(trust::PinKind::kStation, m_attemptEndpoint);
  switch (pin.state) {
    case trust::PinState::kUnreadable:
      RefuseForTrust("the pinned keys cannot be read (" + pin.problem + "); not logging in at station " +
                         m_attemptStation,
                     "IDS_STATION_KEY_UNCHECKED");
      return zel::kLoginKeyNotTrusted;
    case trust::PinState::kUnpinned:
      m_keyToPin = offered;
      return zel::kLoginOk;
    case trust::PinState::kPinned:
      break;
  }
  if (!offered) {
    // A station that answers no hello after its key was pinned would get the password in the
    // weaker form: the same refusal as for a key of its own, also after a restart.
    RefuseForTrust("station " + m_attemptStation + " has a pinned key (SHA-256 fingerprint " + pin.pin.Text() +
                       ") but offered none within " + WaitText(m_timings.helloWaitMs) + "; no plain login",
                   "IDS_STATION_KEY_UNCHECKED");
    return zel::kLoginKeyNotTrusted;
  }
  if (*offered == pin.pin) return zel::kLoginOk;
  RefuseForTrust("station " + m_attemptStation + " offered a different key (SHA-256 fingerprint " + offered->Text() +
                     ", pinned " + pin.pin.Text() + "); not logging in",
                 "IDS_STATION_KEY_CHANGED");
  return zel::kLoginKeyNotTrusted;
}

void CZELLink::RefuseForTrust(std::string line, const char* noteKey) {
  m_loginRefusal = std::move(line);
  if (!m_noteBeforeRefusal) m_noteBeforeRefusal = m_state.StatusNote();
  m_state.SetStatusNote(LoadText(noteKey));
}

void CZELLink::PinStationKey() {
  if (m_noteBeforeRefusal) {
    m_state.SetStatusNote(std::move(*m_noteBeforeRefusal));
    m_noteBeforeRefusal.reset();
  }
  if (!m_keyToPin || !m_pins) return;
  const trust::Fingerprint offered = *std::exchange(m_keyToPin, std::nullopt);
  const trust::PinWrite written = m_pins->PinIfAbsent({trust::PinKind::kStation, m_attemptEndpoint, offered});
  if (!written.ok) {
    m_trace.LineF(platform::TraceLevel::kWarning, "cannot pin the key of station %s: %s", m_attemptStation.c_str(),
                  written.error.c_str());
  } else if (!(written.pinned == offered)) {
    m_trace.LineF(platform::TraceLevel::kWarning,
                  "station %s logged in with key %s, but %s was pinned for it meanwhile; the next login checks it",
                  m_attemptStation.c_str(), offered.Text().c_str(), written.pinned.Text().c_str());
  } else if (written.written) {
    m_trace.LineF(platform::TraceLevel::kNotice, "pinned the key of station %s (SHA-256 fingerprint %s)",
                  m_attemptStation.c_str(), offered.Text().c_str());
  }
}

void CZELLink::OnTrustProblem(CLogClient* /*client*/, RecorderTrustProblem problem) {
  switch (problem) {
    case RecorderTrustProblem::kCertificateChanged:
      m_state.SetStatusNote(LoadText("IDS_RECORDER_KEY_CHANGED"));
      return;
    case RecorderTrustProblem::kCertificateUnchecked:
      m_state.SetStatusNote(LoadText("IDS_RECORDER_KEY_UNCHECKED"));
      return;
    case RecorderTrustProblem::kPasswordInClear:
      m_state.SetStatusNote(LoadText("IDS_RECORDER_PASSWORD_IN_CLEAR"));
      return;
  }
}

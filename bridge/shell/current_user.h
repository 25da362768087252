#pragma once
// The station user whose rights the window applies: the identity the station software writes
// to ZELSvr.ini [General] BridgehID, looked up in the account database.
//
// Owned by the main window controller; window thread only.

#include <string>

#include "bridge/config/settings_files.h"

class CurrentUser {
 public:
  // Reads the user again; with no identity or an unknown one, every right is withdrawn.
  void Read(const BridgeFolders& folders);
  void Clear();

  const std::string& Name() const { return m_name; }
  bool MayConfigure() const { return m_mayConfigure; }
  bool MayStop() const { return m_mayStop; }

 private:
  std::string m_name;
  bool m_mayConfigure = false;
  bool m_mayStop = false;
};

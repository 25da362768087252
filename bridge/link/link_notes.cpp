/*
 * Maps a station login result to a note text in the chosen language; unlisted results read as a
 * failed connection.
 */
#include "bridge/link/link_notes.h"

#include "bridge/lang/language.h"
#include "bridge/link/login_credentials.h"

std::string NoteForLoginResult(int loginResult) {
  switch (loginResult) {
    case zel::kLoginVersionRefused:
      return LoadText("IDS_ERRORCODE_VERSION");
    case zel::kLoginWrongCredentials:
    case zel::kLoginWrongCredentials2:
      // The built-in text has no parentheses of its own, unlike the version and disabled texts.
      return "(" + LoadText("IDS_ID_PWD_ERROR2") + ")";
    case zel::kLoginDisabled:
      return LoadText("IDS_ERRORCODE_DISABLE");
    default:
      return LoadText("IDS_CANNOT_CONNECT_ZEL");
  }
}

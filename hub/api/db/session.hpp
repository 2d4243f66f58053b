// Web sessions (table sessions): the session cookie's id, the CSRF token its forms carry, and
// whether the administrator signed in with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hub/api/db/tx.hpp"

namespace db {

struct Session {
  std::string SessionID{};
  std::string CSRF{};
  bool SignedIn = false;
  std::int64_t CreatedAt = 0;   // Unix seconds
  std::int64_t LastSeenAt = 0;  // Unix seconds

  friend bool operator==(const Session&, const Session&) = default;
};

lib::Error Session_Insert(TX& tx, const Session& row);
// Session_Delete removes one session; one-row rule (ErrNotFound when missing).
lib::Error Session_Delete(TX& tx, std::string_view sessionID);
// Session_DeletePub removes the session if it is not signed in; a signed-in or missing one is
// left and is no error.
lib::Error Session_DeletePub(TX& tx, std::string_view sessionID);
// Session_Get returns the session, ErrNotFound when there is none.
lib::Result<Session> Session_Get(TX& tx, std::string_view sessionID);
// Session_UpdateLastSeenAt stores now (Unix seconds) as the session's LastSeenAt. An id that is
// not in the table changes nothing and is no error.
lib::Error Session_UpdateLastSeenAt(TX& tx, std::string_view id, std::int64_t now);
// Session_SetSignedIn marks the session signed in. An id that is not in the table changes
// nothing and is no error.
lib::Error Session_SetSignedIn(TX& tx, std::string_view id);
// Session_DeleteLastSeenBefore removes every session last seen before t (Unix seconds).
lib::Error Session_DeleteLastSeenBefore(TX& tx, std::int64_t t);
// Session_DeletePubBeyond removes the sessions that are not signed in, except the keep most
// recently seen ones.
lib::Error Session_DeletePubBeyond(TX& tx, std::int64_t keep);

}  // namespace db

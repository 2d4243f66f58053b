/*
 * Creates, reads, changes and prunes rows of the sessions table. Session_Delete alone goes through
 * execOneRow and so reports a missing id; the other updates and deletes drop the affected-row
 * count and fail only when their statement does. The two Pub deletes test SignedIn=0 inside the
 * statement, so no separate read can go stale before the delete.
 */
#include "hub/api/db/session.hpp"

namespace db {

lib::Error Session_Insert(TX& tx, const Session& row) {
  auto r = tx.Exec(
      "INSERT INTO sessions(SessionID,CSRF,SignedIn,CreatedAt,LastSeenAt) VALUES(?,?,?,?,?)",
      {row.SessionID, row.CSRF, row.SignedIn, row.CreatedAt, row.LastSeenAt});
  return r.ok() ? lib::Error() : r.error();
}

lib::Error Session_Delete(TX& tx, std::string_view sessionID) {
  return execOneRow(tx, "deleted", "DELETE FROM sessions WHERE SessionID=?", spanOf({sessionID}));
}

lib::Error Session_DeletePub(TX& tx, std::string_view sessionID) {
  auto r = tx.Exec("DELETE FROM sessions WHERE SessionID=? AND SignedIn=0", {sessionID});
  return r.ok() ? lib::Error() : r.error();
}

lib::Result<Session> Session_Get(TX& tx, std::string_view sessionID) {
  auto r = tx.QueryRow(
      "SELECT SessionID,CSRF,SignedIn,CreatedAt,LastSeenAt FROM sessions WHERE SessionID=?",
      {sessionID});
  if (!r.ok()) return r.error();
  Session s;
  // Scan fills its targets by position, so their order must stay that of the SELECT list.
  if (lib::Error e = r->Scan(s.SessionID, s.CSRF, s.SignedIn, s.CreatedAt, s.LastSeenAt)) return e;
  return s;
}

lib::Error Session_UpdateLastSeenAt(TX& tx, std::string_view id, std::int64_t now) {
  auto r = tx.Exec("UPDATE sessions SET LastSeenAt=? WHERE SessionID=?", {now, id});
  return r.ok() ? lib::Error() : r.error();
}

lib::Error Session_SetSignedIn(TX& tx, std::string_view id) {
  auto r = tx.Exec("UPDATE sessions SET SignedIn=1 WHERE SessionID=?", {id});
  return r.ok() ? lib::Error() : r.error();
}

// The bound is strict and ignores SignedIn: with t=100 a session seen at 99 goes and one seen at
// 100 stays.
lib::Error Session_DeleteLastSeenBefore(TX& tx, std::int64_t t) {
  auto r = tx.Exec("DELETE FROM sessions WHERE LastSeenAt<?", {t});
  return r.ok() ? lib::Error() : r.error();
}

// The inner SELECT picks the rows to spare. With keep=2 and sessions seen at 10, 20 and 30, the
// one seen at 10 goes. A keep of 0 spares none; a negative one is no limit in SQLite, so nothing
// is removed.
lib::Error Session_DeletePubBeyond(TX& tx, std::int64_t keep) {
  auto r = tx.Exec(
      "DELETE FROM sessions WHERE SignedIn=0 AND SessionID NOT IN (SELECT SessionID FROM sessions "
      "WHERE SignedIn=0 ORDER BY LastSeenAt DESC LIMIT ?)",
      {keep});
  return r.ok() ? lib::Error() : r.error();
}

}  // namespace db

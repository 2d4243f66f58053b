/*
 * Stores, lists and removes rows of the presence table on whatever executor the caller passes.
 * Saving and listing both tie a row to its peer in peers, so a save creates no orphan and a list
 * shows none. The two deletes look at presence alone and so clear orphans as well. No transaction
 * is opened here: calls that must succeed or fail together need one from the caller.
 */
#include "hub/api/db/presence.hpp"

namespace db {

lib::Result<bool> Presence_Save(TX& tx, const Presence& row) {
  // The peer may have been deleted since its record was copied for saving; a record written
  // then would outlive it and pass to the next peer given the same address byte.
  auto n = tx.Exec(
      "INSERT OR REPLACE INTO presence(NetworkID,PeerIP,LastSeenAt,SeenFrom,NodeVersion,"
      "RegisteredAt,RegisteredFrom,ReplacedAt,ReplacedFrom,ReplacedBy) "
      "SELECT ?,?,?,?,?,?,?,?,?,? WHERE EXISTS"
      "(SELECT 1 FROM peers WHERE NetworkID=? AND PeerIP=?)",
      {row.NetworkID, row.PeerIP, row.LastSeenAt, row.SeenFrom, row.NodeVersion, row.RegisteredAt,
       row.RegisteredFrom, row.ReplacedAt, row.ReplacedFrom, row.ReplacedBy, row.NetworkID,
       row.PeerIP});
  if (!n.ok()) return n.error();
  // 0 means the SELECT gave no row because the peer is gone. Replacing an existing record counts
  // as 1, just like a first insert.
  return *n > 0;
}

lib::Result<std::vector<Presence>> Presence_ListAll(TX& tx) {
  auto rows = tx.Query(
      "SELECT r.NetworkID,r.PeerIP,r.LastSeenAt,r.SeenFrom,r.NodeVersion,r.RegisteredAt,"
      "r.RegisteredFrom,r.ReplacedAt,r.ReplacedFrom,r.ReplacedBy FROM presence r "
      "JOIN peers p ON p.NetworkID=r.NetworkID AND p.PeerIP=r.PeerIP "
      "ORDER BY r.NetworkID,r.PeerIP");
  if (!rows.ok()) return rows.error();
  std::vector<Presence> out;
  while (rows->Next()) {
    Presence p;
    if (lib::Error e = rows->Scan(p.NetworkID, p.PeerIP, p.LastSeenAt, p.SeenFrom, p.NodeVersion,
                                  p.RegisteredAt, p.RegisteredFrom, p.ReplacedAt, p.ReplacedFrom,
                                  p.ReplacedBy)) {
      return e;
    }
    out.push_back(std::move(p));
  }
  // Next also returns false when a step fails; without this check a list cut short would pass for
  // the whole one.
  if (lib::Error e = rows->Err()) return e;
  return out;
}

lib::Error Presence_Delete(TX& tx, std::int64_t networkID, std::uint8_t peerIP) {
  auto n = tx.Exec("DELETE FROM presence WHERE NetworkID=? AND PeerIP=?", {networkID, peerIP});
  return n.ok() ? lib::Error() : n.error();
}

lib::Error Presence_DeleteNetwork(TX& tx, std::int64_t networkID) {
  auto n = tx.Exec("DELETE FROM presence WHERE NetworkID=?", {networkID});
  return n.ok() ? lib::Error() : n.error();
}

}  // namespace db

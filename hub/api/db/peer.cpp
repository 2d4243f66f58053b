/*
 * Checks peer rows and moves them between Peer structs and SQL. Insert and both updates begin with
 * sanitizeAndValidate, so the caller's row is normalised even if it is then refused. The lookups
 * that take a query are layered: Peer_Iterate pairs the result with scanPeer, Peer_List collects
 * it, Peer_GetWhere takes its first row, and Peer_ListAll and Peer_GetByAPIKey supply fixed
 * queries to those two. Peer_Get and the writes run their own statements.
 */
#include "hub/api/db/peer.hpp"

#include "hub/api/db/errors.hpp"
#include "lib/base/strings.hpp"

namespace db {
namespace {

// Columns are matched by position, not by name, so this order has to stay equal to peerColumns and
// to the SELECT lists below.
lib::Error scanPeer(sqliteutil::Rows& rows, Peer& p) {
  return rows.Scan(p.NetworkID, p.PeerIP, p.Version, p.APIKey, p.Name, p.PublicIP, p.Port, p.Relay,
                   p.PubKey, p.PubSignKey);
}

// The test works on single bytes. Those of a multi-byte UTF-8 character match none of the ranges,
// whether char is signed or not, so such names are refused.
bool peerNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// sanitizeAndValidate is the step every write of a peer row starts with.
lib::Error sanitizeAndValidate(Peer& row) {
  // Sanitising has to come first: it turns port 0 into 456 and strips outer blanks that the name
  // check would refuse. A write therefore does not return ErrInvalidPort; a direct call of
  // Peer_Validate can.
  Peer_Sanitize(row);
  return Peer_Validate(row);
}

}  // namespace

void Peer_Sanitize(Peer& row) {
  row.Name = std::string(lib::TrimSpace(row.Name));
  if (row.Port == 0) row.Port = defaultPort;
}

lib::Error Peer_Validate(const Peer& row) {
  const std::size_t n = row.PublicIP.size();
  // An empty address is allowed and means that none is set; 4 and 16 are the byte lengths of IPv4
  // and IPv6.
  if (n != 0 && n != 4 && n != 16) return ErrInvalidIP;
  if (row.Port == 0) return ErrInvalidPort;
  for (char c : row.Name) {
    if (!peerNameChar(c)) return ErrInvalidPeerName;
  }
  return {};
}

lib::Error Peer_Insert(TX& tx, Peer& row) {
  if (lib::Error e = sanitizeAndValidate(row)) return e;
  auto r = tx.Exec(
      "INSERT INTO peers(NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,"
      "PubSignKey) VALUES(?,?,?,?,?,?,?,?,?,?)",
      {row.NetworkID, row.PeerIP, row.Version, row.APIKey, row.Name, row.PublicIP, row.Port,
       row.Relay, row.PubKey, row.PubSignKey});
  return r.ok() ? lib::Error() : r.error();
}

lib::Error Peer_Update(TX& tx, Peer& row) {
  if (lib::Error e = sanitizeAndValidate(row)) return e;
  // APIKey, PubKey and PubSignKey are left out of the SET list, so values the caller changed in
  // them are ignored without an error. The two key columns come last in the arguments, as the
  // WHERE clause does.
  return execOneRow(
      tx, "updated",
      "UPDATE peers SET Version=?,Name=?,PublicIP=?,Port=?,Relay=? WHERE NetworkID=? AND PeerIP=?",
      spanOf(
          {row.Version, row.Name, row.PublicIP, row.Port, row.Relay, row.NetworkID, row.PeerIP}));
}

lib::Error Peer_UpdateFull(TX& tx, Peer& row) {
  if (lib::Error e = sanitizeAndValidate(row)) return e;
  // NetworkID and PeerIP serve to find the row and are not set, so an update cannot move a peer to
  // another address.
  return execOneRow(tx, "updated",
                    "UPDATE peers SET Version=?,APIKey=?,Name=?,PublicIP=?,Port=?,Relay=?,"
                    "PubKey=?,PubSignKey=? WHERE NetworkID=? AND PeerIP=?",
                    spanOf({row.Version, row.APIKey, row.Name, row.PublicIP, row.Port, row.Relay,
                            row.PubKey, row.PubSignKey, row.NetworkID, row.PeerIP}));
}

lib::Error Peer_Delete(TX& tx, std::int64_t networkID, std::uint8_t peerIP) {
  // Both values are needed, since the same address byte can occur in several networks.
  return execOneRow(tx, "deleted", "DELETE FROM peers WHERE NetworkID=? AND PeerIP=?",
                    spanOf({networkID, peerIP}));
}

lib::Result<Peer> Peer_Get(TX& tx, std::int64_t networkID, std::uint8_t peerIP) {
  auto r = tx.QueryRow(
      "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey FROM "
      "peers WHERE NetworkID=? AND PeerIP=?",
      {networkID, peerIP});
  if (!r.ok()) return r.error();
  Peer p;
  if (lib::Error e = r->Scan(p.NetworkID, p.PeerIP, p.Version, p.APIKey, p.Name, p.PublicIP, p.Port,
                             p.Relay, p.PubKey, p.PubSignKey)) {
    return e;
  }
  return p;
}

Iteration<Peer> Peer_Iterate(TX& tx, std::string_view query, std::span<const Arg> args) {
  return Iteration<Peer>(tx.Query(query, args), scanPeer);
}

Iteration<Peer> Peer_Iterate(TX& tx, std::string_view query, std::initializer_list<Arg> args) {
  return Peer_Iterate(tx, query, spanOf(args));
}

lib::Result<std::vector<Peer>> Peer_List(TX& tx, std::string_view query,
                                         std::span<const Arg> args) {
  return listAll(Peer_Iterate(tx, query, args));
}

lib::Result<std::vector<Peer>> Peer_List(TX& tx, std::string_view query,
                                         std::initializer_list<Arg> args) {
  return Peer_List(tx, query, spanOf(args));
}

lib::Result<Peer> Peer_GetWhere(TX& tx, std::string_view query, std::span<const Arg> args) {
  // The query's order decides which row is returned when several match.
  return getFirst(Peer_Iterate(tx, query, args));
}

lib::Result<Peer> Peer_GetWhere(TX& tx, std::string_view query, std::initializer_list<Arg> args) {
  return Peer_GetWhere(tx, query, spanOf(args));
}

lib::Result<std::vector<Peer>> Peer_ListAll(TX& tx, std::int64_t networkID) {
  return Peer_List(tx,
                   "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,"
                   "PubSignKey FROM peers WHERE NetworkID=? ORDER BY PeerIP ASC",
                   {networkID});
}

lib::Result<Peer> Peer_GetByAPIKey(TX& tx, std::string_view apiKey) {
  // The key is bound as a parameter, so quotes in it are compared as plain characters. The lookup
  // spans all networks; the caller learns the network from the returned row.
  return Peer_GetWhere(tx,
                       "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,"
                       "PubSignKey FROM peers WHERE APIKey=?",
                       {apiKey});
}

}  // namespace db

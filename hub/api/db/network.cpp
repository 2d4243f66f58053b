/*
 * Checks network rows and moves them between Network structs and SQL. Insert trims and validates
 * first, so a refused row does not reach the database. The readers that take a query meet in
 * Network_Iterate, which pairs the result rows with scanNetwork; Network_List collects that
 * iteration into a vector, and the initializer_list overloads convert their arguments and forward.
 */
#include "hub/api/db/network.hpp"

#include "hub/api/db/errors.hpp"
#include "lib/base/addr_port.hpp"
#include "lib/base/strings.hpp"

namespace db {
namespace {

constexpr std::size_t netNameMax = 16;

lib::Error scanNetwork(sqliteutil::Rows& rows, Network& n) {
  return rows.Scan(n.NetworkID, n.Name, n.Network);
}

}  // namespace

void Network_Sanitize(Network& row) { row.Name = std::string(lib::TrimSpace(row.Name)); }

lib::Error Network_Validate(const Network& row) {
  if (row.Name.empty() || row.Name.size() > netNameMax) return ErrInvalidNetName;
  for (char c : row.Name) {
    // Bytes beyond ASCII fall outside both ranges, so in an accepted name the byte count checked
    // above is also the character count.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return ErrInvalidNetName;
  }
  const std::vector<std::uint8_t>& a = row.Network;
  // The size test has to come first, because a[3] and a[0] are read without a bounds check: for
  // {10, 1, 2} the || stops before them.
  if (a.size() != 4 || a[3] != 0 || a[0] == 0) return ErrInvalidIP;
  // The result is dereferenced untested, which relies on the 4-byte check above. {172, 32, 0, 0}
  // gets this far and is refused here.
  if (!lib::Addr::FromSlice(a)->IsPrivate()) return ErrNonPrivateIP;
  return {};
}

lib::Error Network_Insert(TX& tx, Network& row) {
  Network_Sanitize(row);
  if (lib::Error e = Network_Validate(row)) return e;
  auto r = tx.Exec("INSERT INTO networks(NetworkID,Name,Network) VALUES(?,?,?)",
                   {row.NetworkID, row.Name, row.Network});
  return r.ok() ? lib::Error() : r.error();
}

lib::Error Network_Delete(TX& tx, std::int64_t networkID) {
  return execOneRow(tx, "deleted", "DELETE FROM networks WHERE NetworkID=?", spanOf({networkID}));
}

lib::Result<Network> Network_Get(TX& tx, std::int64_t networkID) {
  auto r =
      tx.QueryRow("SELECT NetworkID,Name,Network FROM networks WHERE NetworkID=?", {networkID});
  if (!r.ok()) return r.error();
  Network n;
  if (lib::Error e = r->Scan(n.NetworkID, n.Name, n.Network)) return e;
  return n;
}

Iteration<Network> Network_Iterate(TX& tx, std::string_view query, std::span<const Arg> args) {
  return Iteration<Network>(tx.Query(query, args), scanNetwork);
}

Iteration<Network> Network_Iterate(TX& tx, std::string_view query,
                                   std::initializer_list<Arg> args) {
  return Network_Iterate(tx, query, spanOf(args));
}

lib::Result<std::vector<Network>> Network_List(TX& tx, std::string_view query,
                                               std::span<const Arg> args) {
  return listAll(Network_Iterate(tx, query, args));
}

lib::Result<std::vector<Network>> Network_List(TX& tx, std::string_view query,
                                               std::initializer_list<Arg> args) {
  return Network_List(tx, query, spanOf(args));
}

}  // namespace db

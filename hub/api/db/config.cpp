/*
 * Reads and writes the config table through bound parameters. Insert and get pass on the SQLite
 * layer's error as it is, while update goes through execOneRow.
 */
#include "hub/api/db/config.hpp"

namespace db {

lib::Error Config_Insert(TX& tx, const Config& row) {
  auto r =
      tx.Exec("INSERT INTO config(ConfigID,Password) VALUES(?,?)", {row.ConfigID, row.Password});
  return r.ok() ? lib::Error() : r.error();
}

lib::Error Config_Update(TX& tx, const Config& row) {
  // The arguments follow the placeholders: Password first, then ConfigID.
  return execOneRow(tx, "updated", "UPDATE config SET Password=? WHERE ConfigID=?",
                    spanOf({row.Password, row.ConfigID}));
}

lib::Result<Config> Config_Get(TX& tx, std::int64_t configID) {
  auto r = tx.QueryRow("SELECT ConfigID,Password FROM config WHERE ConfigID=?", {configID});
  if (!r.ok()) return r.error();
  Config row;
  if (lib::Error e = r->Scan(row.ConfigID, row.Password)) return e;
  return row;
}

}  // namespace db

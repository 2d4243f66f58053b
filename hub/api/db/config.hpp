// The hub's settings row (table config, one row with ConfigID 1).
#pragma once

#include <cstdint>
#include <vector>

#include "hub/api/db/tx.hpp"

namespace db {

struct Config {
  std::int64_t ConfigID = 0;
  std::vector<std::uint8_t> Password{};  // bcrypt hash of the administrator password

  friend bool operator==(const Config&, const Config&) = default;
};

lib::Error Config_Insert(TX& tx, const Config& row);
// Config_Update writes the password of row.ConfigID; one-row rule (ErrNotFound when missing).
lib::Error Config_Update(TX& tx, const Config& row);
// Config_Get returns the row, ErrNotFound when there is none.
lib::Result<Config> Config_Get(TX& tx, std::int64_t configID);

}  // namespace db

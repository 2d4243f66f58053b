// Every error value of the record layer. Their texts reach the administrator's browser.
#pragma once

#include "lib/base/error.hpp"
#include "lib/sqliteutil/errors.hpp"

namespace db {

inline constexpr lib::Sentinel ErrInvalidIP{"invalid IP"};
inline constexpr lib::Sentinel ErrNonPrivateIP{"non-private IP"};
inline constexpr lib::Sentinel ErrInvalidPort{"invalid port"};
inline constexpr lib::Sentinel ErrInvalidNetName{"invalid network name"};
inline constexpr lib::Sentinel ErrInvalidPeerName{"invalid peer name"};
// ErrNotFound: no row matched a get, update or delete. It is the SQLite layer's ErrNoRows
// itself, so a query that finds nothing compares equal to it wherever it was run.
inline constexpr const lib::Sentinel& ErrNotFound = sqliteutil::ErrNoRows;

}  // namespace db

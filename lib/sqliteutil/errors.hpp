// The sentinels of the SQLite layer. Errors that come from SQLite keep SQLite's own message as
// their text ("UNIQUE constraint failed: peers.Name"); the sentinels below are attached as causes
// so that callers can tell the kind without reading the text.
#pragma once

#include "lib/base/error.hpp"

namespace sqliteutil {

// ErrNoRows: a query that had to return a row returned none.
inline constexpr lib::Sentinel ErrNoRows{"sql: no rows in result set"};
// ErrConstraint is the cause of every constraint failure (UNIQUE, NOT NULL, CHECK, PRIMARY KEY).
inline constexpr lib::Sentinel ErrConstraint{"constraint failed"};
// ErrBusy is the cause of a failure because the database stayed locked past the busy timeout.
inline constexpr lib::Sentinel ErrBusy{"database is locked"};

}  // namespace sqliteutil

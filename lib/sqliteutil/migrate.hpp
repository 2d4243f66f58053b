// The schema runner: applies the migration files built into the program, each at most once in
// the life of a database, in name order, and records them in the table `migrations`.
#pragma once

#include "lib/base/error.hpp"
#include "lib/embed/fs.hpp"
#include "lib/sqliteutil/db.hpp"

namespace sqliteutil {

// Migrate applies the pending files of files, whose top level must be exactly one directory of
// regular files (the migrations). It runs in one transaction: a run applies every pending file
// or none. Errors: "expected a single migrations directory", "unexpected non-directory in
// migration FS: <name>", "unexpected non-regular file in migration fs: <name>", "migration
// <file> failed: <database error>" (the database error stays attached as the cause), or the
// database's error of the bookkeeping statements.
lib::Error Migrate(DB& db, const embed::FS& files);

}  // namespace sqliteutil

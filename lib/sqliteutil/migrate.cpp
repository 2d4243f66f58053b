/*
 * Brings a database up to date inside one WithTx callback: it creates the bookkeeping table,
 * checks the shape of the embedded tree, sorts its files, then runs each one whose name is not yet
 * recorded. Any failure returns an error from the callback, which undoes the whole run.
 */
#include "lib/sqliteutil/migrate.hpp"

#include <algorithm>
#include <string>

namespace sqliteutil {

lib::Error Migrate(DB& db, const embed::FS& files) {
  return WithTx(db, [&](Tx& tx) -> lib::Error {
    if (auto r =
            tx.Exec("CREATE TABLE IF NOT EXISTS migrations(filename TEXT NOT NULL PRIMARY KEY);");
        !r.ok()) {
      return r.error();
    }

    auto top = files.ReadDir(".");
    if (!top.ok()) return top.error();
    if (top->size() != 1) return lib::Error::New("expected a single migrations directory");
    const embed::DirEntry& dir = top->front();
    if (dir.kind != embed::Kind::Dir) {
      return lib::Errorf("unexpected non-directory in migration FS: {}", dir.name);
    }

    auto entries = files.ReadDir(dir.name);
    if (!entries.ok()) return entries.error();
    // Names compare as text, so "10.sql" runs before "2.sql"; numbers need zero padding to run in
    // numeric order.
    std::sort(entries->begin(), entries->end(),
              [](const embed::DirEntry& a, const embed::DirEntry& b) { return a.name < b.name; });

    for (const embed::DirEntry& e : *entries) {
      if (e.kind != embed::Kind::File) {
        return lib::Errorf("unexpected non-regular file in migration fs: {}", e.name);
      }
      // Only the name is looked up, so editing a file already recorded changes nothing in that
      // database.
      auto row = tx.QueryRow("SELECT EXISTS(SELECT 1 FROM migrations WHERE filename=$1)", {e.name});
      if (!row.ok()) return row.error();
      bool applied = false;
      if (lib::Error err = row->Scan(applied)) return err;
      if (applied) continue;

      auto script = files.ReadFile(dir.name + "/" + e.name);
      if (!script.ok()) return script.error();
      if (lib::Error err = tx.ExecScript(*script)) {
        return lib::Error::WithCause(fmt::format("migration {} failed: {}", e.name, err), err);
      }
      // Recorded in the script's own transaction, so the name and its effects commit together.
      if (auto r = tx.Exec("INSERT INTO migrations(filename) VALUES($1)", {e.name}); !r.ok()) {
        return r.error();
      }
    }
    return {};
  });
}

}  // namespace sqliteutil

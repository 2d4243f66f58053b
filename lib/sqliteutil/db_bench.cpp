// The hub's hottest statements in miniature: a QueryRow by key on a small table (the API-key
// lookup of every node poll) and a cursor over a few dozen rows (the peer list), through the
// pooled DB handle.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/base/basetest/temp_dir.hpp"
#include "lib/sqliteutil/db.hpp"

namespace {

constexpr int benchRows = 64;

std::string benchKey(int i) { return "key-" + std::to_string(i); }

// benchDB is one database file shared by every benchmark and thread, filled once. The directory
// is declared first so that the database closes before it is removed.
struct benchDB {
  basetest::TempDir dir{"sqliteutil_bench"};
  std::optional<sqliteutil::DB> db;
  lib::Error err;

  benchDB() {
    auto opened = sqliteutil::DB::Open(dir.File("bench.db"));
    if (!opened.ok()) {
      err = opened.error();
      return;
    }
    db.emplace(std::move(*opened));
    err = db->ExecScript(
        "CREATE TABLE keys(key TEXT NOT NULL PRIMARY KEY, peer INTEGER NOT NULL, name TEXT NOT "
        "NULL)");
    for (int i = 0; i < benchRows && !err; ++i) {
      auto r = db->Exec("INSERT INTO keys VALUES(?, ?, ?)",
                        {benchKey(i), i, "peer-" + std::to_string(i)});
      if (!r.ok()) err = r.error();
    }
  }
};

benchDB& shared() {
  static benchDB b;
  return b;
}

void BM_QueryRowByKey(benchmark::State& state) {
  benchDB& b = shared();
  if (b.err) {
    state.SkipWithError(b.err.Text().c_str());
    return;
  }
  std::vector<std::string> keys;
  for (int i = 0; i < benchRows; ++i) keys.push_back(benchKey(i));
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    const std::string& key = keys[i++ % keys.size()];
    auto row = b.db->QueryRow("SELECT peer, name FROM keys WHERE key = ?", {key});
    std::int64_t peer = 0;
    std::string name;
    lib::Error e = row.ok() ? row->Scan(peer, name) : row.error();
    if (e) {
      state.SkipWithError(e.Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(peer);
  }
}
BENCHMARK(BM_QueryRowByKey);
BENCHMARK(BM_QueryRowByKey)->Threads(4);

void BM_QueryAllRows(benchmark::State& state) {
  benchDB& b = shared();
  if (b.err) {
    state.SkipWithError(b.err.Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto rows = b.db->Query("SELECT peer, name FROM keys WHERE peer >= ? ORDER BY peer", {0});
    if (!rows.ok()) {
      state.SkipWithError(rows.error().Text().c_str());
      return;
    }
    std::int64_t sum = 0;
    while (rows->Next()) {
      std::int64_t peer = 0;
      std::string name;
      if (lib::Error e = rows->Scan(peer, name)) {
        state.SkipWithError(e.Text().c_str());
        return;
      }
      sum += peer;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * benchRows);
}
BENCHMARK(BM_QueryAllRows);

}  // namespace

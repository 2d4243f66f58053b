/*
 * Exercises the network functions at two levels. Network_Validate is tested on plain structs
 * without a database; the other tests use the fixture's migrated database and check both the
 * returned error and what the table holds afterwards. Most tests loop over a table of cases, where
 * a null want stands for success and SCOPED_TRACE names the failing case.
 */
#include "hub/api/db/network.hpp"

#include <gtest/gtest.h>

#include "hub/api/db/dbtest/dbtest.hpp"
#include "hub/api/db/errors.hpp"
#include "lib/base/basetest/error_matchers.hpp"
#include "lib/sqliteutil/errors.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

TEST(Network_Validate, ChecksTheNameBeforeTheAddress) {
  struct row {
    std::string name;
    bytes net;
    const lib::Sentinel* want;
  };
  // Good and bad cases sit on both sides of a limit: 16 and 17 characters, or 172.15 and 172.32
  // around the private block 172.16 to 172.31. The last row is wrong in name and address alike and
  // expects the name error, which pins down the order of the checks.
  const row rows[] = {
      {"lab1", {10, 1, 2, 0}, nullptr},
      {"Lab1", {10, 1, 2, 0}, &db::ErrInvalidNetName},
      {"", {10, 1, 2, 0}, &db::ErrInvalidNetName},
      {"abcdefghijklmnop", {10, 1, 2, 0}, nullptr},  // 16 characters
      {"abcdefghijklmnopq", {10, 1, 2, 0}, &db::ErrInvalidNetName},
      {"lab-1", {10, 1, 2, 0}, &db::ErrInvalidNetName},
      {"lab 1", {10, 1, 2, 0}, &db::ErrInvalidNetName},
      {"x'; DROP TABLE networks; --", {10, 1, 2, 0}, &db::ErrInvalidNetName},
      {"lab1", {10, 1, 2, 1}, &db::ErrInvalidIP},
      {"lab1", {0, 1, 2, 0}, &db::ErrInvalidIP},
      {"lab1", {10, 1, 2}, &db::ErrInvalidIP},
      {"lab1", {}, &db::ErrInvalidIP},
      {"lab1", bytes(16, 0), &db::ErrInvalidIP},
      {"lab1", {8, 8, 8, 0}, &db::ErrNonPrivateIP},
      {"lab1", {172, 16, 0, 0}, nullptr},
      {"lab1", {172, 31, 255, 0}, nullptr},
      {"lab1", {172, 15, 255, 0}, &db::ErrNonPrivateIP},
      {"lab1", {172, 32, 0, 0}, &db::ErrNonPrivateIP},
      {"lab1", {192, 168, 200, 0}, nullptr},
      {"lab1", {192, 169, 0, 0}, &db::ErrNonPrivateIP},
      {"lab1", {11, 0, 0, 0}, &db::ErrNonPrivateIP},
      {"Lab1", {8, 8, 8, 1}, &db::ErrInvalidNetName},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << " " << r.net.size() << " bytes");
    lib::Error err = db::Network_Validate(db::Network{.Name = r.name, .Network = r.net});
    if (r.want) {
      EXPECT_THAT(err, basetest::ErrorIs(*r.want));
    } else {
      EXPECT_OK(err);
    }
  }
}

// The fixture builds a new database for each test, so the tests can reuse IDs and names without
// clashing.
class networkTest : public dbtest::Fresh {};

TEST_F(networkTest, InsertStoresTheSanitisedRowOrNothing) {
  struct row {
    std::string name;
    std::string stored;  // the name the caller sees afterwards, and the database if it passed
    const lib::Sentinel* want;
  };
  // The second name starts with a no-break space, so the trimming has to know more than ASCII
  // white space. The last one is empty once trimmed and is refused for that.
  const row rows[] = {
      {"  lab1 ", "lab1", nullptr},
      {"\u00a0lab2\t", "lab2", nullptr},
      {" Lab3 ", "Lab3", &db::ErrInvalidNetName},
      {"   ", "", &db::ErrInvalidNetName},
  };
  std::int64_t id = 100;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Members are initialised in order, so ++id has taken effect when Network uses id: the first
    // row gets ID 101 and 10.0.101.0. Distinct IDs and addresses leave the name as the one
    // possible reason for a refusal.
    db::Network n{
        .NetworkID = ++id, .Name = r.name, .Network = {10, 0, static_cast<uint8_t>(id), 0}};
    lib::Error err = db::Network_Insert(db, n);
    EXPECT_EQ(n.Name, r.stored);  // sanitised in place, valid or not
    auto got = db::Network_Get(db, id);
    if (r.want) {
      EXPECT_THAT(err, basetest::ErrorIs(*r.want));
      EXPECT_THAT(got, basetest::ErrorIs(db::ErrNotFound));
    } else {
      ASSERT_OK(err);
      ASSERT_OK(got);
      EXPECT_EQ(*got, n);
    }
  }
  // Two of the four rows passed, lab1 and lab2.
  EXPECT_EQ(Count("networks"), 2);
}

TEST_F(networkTest, DuplicatesFailWithTheDatabasesError) {
  db::Network first{.NetworkID = 1, .Name = "lab", .Network = {10, 1, 2, 0}};
  ASSERT_OK(db::Network_Insert(db, first));
  struct row {
    db::Network n;
    std::string text;
  };
  // Each case repeats one column of the first row and differs in the other two, so the constraint
  // named in the error is the one under test.
  const row rows[] = {
      {{.NetworkID = 2, .Name = "lab", .Network = {10, 1, 3, 0}},
       "UNIQUE constraint failed: networks.Name"},
      {{.NetworkID = 3, .Name = "lab2", .Network = {10, 1, 2, 0}},
       "UNIQUE constraint failed: networks.Network"},
      {{.NetworkID = 1, .Name = "lab3", .Network = {10, 1, 4, 0}},
       "UNIQUE constraint failed: networks.NetworkID"},
  };
  // The loop copies each row because Network_Insert changes its argument and the array is const.
  for (row r : rows) {
    SCOPED_TRACE(r.text);
    lib::Error err = db::Network_Insert(db, r.n);
    EXPECT_EQ(err.Text(), r.text);
    EXPECT_THAT(err, basetest::ErrorIs(sqliteutil::ErrConstraint));
  }
  EXPECT_EQ(Count("networks"), 1);
}

TEST_F(networkTest, GetAndDeleteOfMissingRowsAreNotFound) {
  // The last delete repeats one that succeeded, which shows that removing a row twice is an error
  // and not a silent success.
  db::Network n{.NetworkID = 7, .Name = "lab", .Network = {10, 1, 2, 0}};
  ASSERT_OK(db::Network_Insert(db, n));
  EXPECT_THAT(db::Network_Get(db, 8), basetest::ErrorIs(db::ErrNotFound));
  EXPECT_THAT(db::Network_Delete(db, 8), basetest::ErrorIs(db::ErrNotFound));
  EXPECT_OK(db::Network_Delete(db, 7));
  EXPECT_THAT(db::Network_Get(db, 7), basetest::ErrorIs(db::ErrNotFound));
  EXPECT_THAT(db::Network_Delete(db, 7), basetest::ErrorIs(db::ErrNotFound));
}

TEST_F(networkTest, ListAndIterate) {
  constexpr std::string_view all = "SELECT NetworkID,Name,Network FROM networks ORDER BY Name";
  // An empty table gives a successful, empty list; ErrNotFound is for lookups of a single row.
  auto empty = db::Network_List(db, all);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  // Names go in as c, a, b, so neither insertion order nor ID order matches the sorted result.
  for (auto [id, name] : {std::pair{1, "c"}, {2, "a"}, {3, "b"}}) {
    db::Network n{.NetworkID = id, .Name = name, .Network = {10, 9, static_cast<uint8_t>(id), 0}};
    ASSERT_OK(db::Network_Insert(db, n));
  }
  auto list = db::Network_List(db, all);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "a");
  // Index 2 holds "c", which was inserted with ID 1, hence the third byte 1.
  EXPECT_EQ((*list)[2].Network, (bytes{10, 9, 1, 0}));

  auto filtered =
      db::Network_List(db, "SELECT NetworkID,Name,Network FROM networks WHERE Name>?", {"a"});
  ASSERT_OK(filtered);
  EXPECT_EQ(filtered->size(), 2u);

  struct row {
    std::string what;
    std::string query;
    std::string wantErr;
  };
  // The three failures arise at different stages: preparing the query, converting a column, and
  // stepping to a later row. In the last, abs() gets the smallest 64-bit integer, whose absolute
  // value does not fit in 64 bits, so SQLite fails at row "b" after delivering "a".
  const row failures[] = {
      {"query error", "SELECT NetworkID,Name,Network FROM nope", "no such table: nope"},
      {"scan error", "SELECT NetworkID,Name,NULL FROM networks",
       "sql: Scan error on column index 2, name \"NULL\": NULL is not a byte string"},
      {"step error after a good row",
       "SELECT NetworkID,Name,CASE WHEN Name='b' THEN abs(-9223372036854775807-1) ELSE Network "
       "END FROM networks ORDER BY Name",
       "integer overflow"},
  };
  for (const row& r : failures) {
    SCOPED_TRACE(r.what);
    // Network_List gives up the good row "a" in the third case and returns just the error.
    auto got = db::Network_List(db, r.query);
    ASSERT_THAT(got, testing::Not(basetest::IsOk()));
    EXPECT_EQ(got.error().Text(), r.wantErr);
  }

  // A failing step is reported after the rows before it, not taken for the end of the rows.
  std::vector<std::string> seen;
  // The loop body runs once more for the error, with err set, and then the iteration ends: "c"
  // does not appear.
  for (auto& [n, err] : db::Network_Iterate(db, failures[2].query)) {
    seen.push_back(err ? "error: " + err.Text() : n.Name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "error: integer overflow"}));

  // Leaving the loop early closes the result set and gives the connection back.
  for (auto& [n, err] : db::Network_Iterate(db, all)) {
    ASSERT_OK(err);
    break;
  }
  // A result set still open would hold its connection, and idle would then be lower than open.
  EXPECT_EQ(db.Stats().idle, db.Stats().open);
}

}  // namespace

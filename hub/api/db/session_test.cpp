/*
 * Takes one session through insert, both updates and deletion, comparing the whole record after
 * each stage. Updates and lookups with unknown ids run in between and must leave that record as it
 * was.
 */
#include "hub/api/db/session.hpp"

#include <gtest/gtest.h>

#include "hub/api/db/dbtest/dbtest.hpp"
#include "hub/api/db/errors.hpp"
#include "lib/base/basetest/error_matchers.hpp"

namespace {

class sessionTest : public dbtest::Fresh {};

TEST_F(sessionTest, RoundTripAndUpdatesOfUnknownIdsChangeNothing) {
  const db::Session s{
      .SessionID = "S1", .CSRF = "C1", .SignedIn = false, .CreatedAt = 10, .LastSeenAt = 20};
  ASSERT_OK(db::Session_Insert(db, s));
  EXPECT_EQ(*db::Session_Get(db, "S1"), s);

  // Neither update looks at the affected-row count.
  EXPECT_OK(db::Session_UpdateLastSeenAt(db, "nobody", 99));
  EXPECT_OK(db::Session_SetSignedIn(db, "nobody"));
  EXPECT_EQ(*db::Session_Get(db, "S1"), s);
  EXPECT_EQ(Count("sessions"), 1);

  ASSERT_OK(db::Session_UpdateLastSeenAt(db, "S1", 99));
  ASSERT_OK(db::Session_SetSignedIn(db, "S1"));
  db::Session want = s;
  want.LastSeenAt = 99;
  want.SignedIn = true;
  EXPECT_EQ(*db::Session_Get(db, "S1"), want);

  // Ids are bound as arguments, so quotes and SQL inside them are plain text that matches no row.
  // Had one been run as SQL, deleting S1 below would fail.
  for (std::string id : {"nobody", "", "x' OR '1'='1", "x'; DROP TABLE sessions; --"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(db::Session_Get(db, id), basetest::ErrorIs(db::ErrNotFound));
    EXPECT_THAT(db::Session_Delete(db, id), basetest::ErrorIs(db::ErrNotFound));
  }
  EXPECT_OK(db::Session_Delete(db, "S1"));
  EXPECT_EQ(Count("sessions"), 0);
}

}  // namespace

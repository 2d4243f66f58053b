/*
 * Walks one settings row through its life in a fresh database: missing, inserted, updated, then
 * inserted again under the same ConfigID.
 */
#include "hub/api/db/config.hpp"

#include <gtest/gtest.h>

#include "hub/api/db/dbtest/dbtest.hpp"
#include "hub/api/db/errors.hpp"
#include "lib/base/basetest/error_matchers.hpp"

namespace {

class configTest : public dbtest::Fresh {};

TEST_F(configTest, OneRowThatUpdatesAndGetsFindOrNot) {
  EXPECT_THAT(db::Config_Get(db, 1), basetest::ErrorIs(db::ErrNotFound));
  // An update does not create the row; before the insert it matches nothing and reports that.
  EXPECT_THAT(db::Config_Update(db, db::Config{.ConfigID = 1, .Password = {1}}),
              basetest::ErrorIs(db::ErrNotFound));
  ASSERT_OK(db::Config_Insert(db, db::Config{.ConfigID = 1, .Password = {1, 2}}));
  ASSERT_OK(db::Config_Update(db, db::Config{.ConfigID = 1, .Password = {3}}));
  EXPECT_EQ(db::Config_Get(db, 1)->Password, (std::vector<std::uint8_t>{3}));
  EXPECT_THAT(db::Config_Insert(db, db::Config{.ConfigID = 1, .Password = {}}),
              testing::Not(basetest::IsOk()));  // one row only
}

}  // namespace

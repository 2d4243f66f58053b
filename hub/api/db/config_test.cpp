#include "hub/api/db/config.hpp"

#include <gtest/gtest.h>

#include "hub/api/db/dbtest/dbtest.hpp"
#include "hub/api/db/errors.hpp"

namespace {

class configTest : public dbtest::Fresh {};

TEST_F(configTest, OneRowThatUpdatesAndGetsFindOrNot) {
  EXPECT_TRUE(db::Config_Get(db, 1).error().Is(db::ErrNotFound));
  EXPECT_TRUE(
      db::Config_Update(db, db::Config{.ConfigID = 1, .Password = {1}}).Is(db::ErrNotFound));
  ASSERT_FALSE(db::Config_Insert(db, db::Config{.ConfigID = 1, .Password = {1, 2}}));
  ASSERT_FALSE(db::Config_Update(db, db::Config{.ConfigID = 1, .Password = {3}}));
  EXPECT_EQ(db::Config_Get(db, 1)->Password, (std::vector<std::uint8_t>{3}));
  EXPECT_TRUE(db::Config_Insert(db, db::Config{.ConfigID = 1, .Password = {}}));  // one row only
}

}  // namespace

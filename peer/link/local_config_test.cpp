/*
 * Pins the JSON text of both documents byte for byte and what the decoders accept or reject. The
 * configuration's rejections are compared by their full error text, so rewording a decoder message
 * fails here too. The tables run row by row, with the document in the trace to name the failing
 * one.
 */
#include "peer/link/local_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"

namespace {

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) {
  return std::vector<std::uint8_t>(n, v);
}

TEST(LocalConfig, DocumentHasExactBytesAndReadsBack) {
  const peer::LocalConfig c{.LocalPeerIP = 200,
                            .Network = m::Bytes{10, 1, 2, 0},
                            .PubKey = filled(32, 0x11),
                            .PrivKey = filled(32, 0x22),
                            .PubSignKey = filled(32, 0x33),
                            .PrivSignKey = filled(64, 0x44)};
  // Padding follows from the lengths: 4 bytes give 8 characters ending in two '=', 32 bytes give
  // 44 with one, 64 bytes give 88 with two.
  const std::string want =
      R"({"LocalPeerIP":200,"Network":"CgECAA==",)"
      R"("PubKey":"ERERERERERERERERERERERERERERERERERERERERERE=",)"
      R"("PrivKey":"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=",)"
      R"("PubSignKey":"MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=",)"
      R"("PrivSignKey":"RERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERERA=="})";
  EXPECT_EQ(peer::EncodeJSON(c), want);
  // Decodes the literal, not the encoder's output, so a fault in the encoder does not show up as
  // one in the decoder.
  lib::Result<peer::LocalConfig> back = peer::DecodeLocalConfig(want);
  ASSERT_OK(back);
  EXPECT_EQ(*back, c);

  // Never-set keys stay null through a round trip.
  const std::string zero = peer::EncodeJSON(peer::LocalConfig{});
  EXPECT_EQ(zero, R"({"LocalPeerIP":0,"Network":null,"PubKey":null,"PrivKey":null,)"
                  R"("PubSignKey":null,"PrivSignKey":null})");
  lib::Result<peer::LocalConfig> zeroBack = peer::DecodeLocalConfig(zero);
  ASSERT_OK(zeroBack);
  EXPECT_TRUE(zeroBack->PrivKey.IsNull());
}

TEST(LocalConfig, DecodeFollowsTheModelsRules) {
  struct row {
    std::string doc;
    std::string wantErr;  // empty: accepted
  };
  // The first row must stay first, because its values are checked after the loop. 5.0 is refused
  // although its value is whole: the notation decides.
  const row rows[] = {
      {R"({"localpeerip":5,"network":"CgECAA==","Comment":"hand-edited"})", ""},
      {" {}\n", ""},
      {R"({"LocalPeerIP":256})", "LocalPeerIP: number 256 does not fit uint8"},
      {R"({"LocalPeerIP":5.0})", "LocalPeerIP: number 5.0 is not an integer"},
      {R"({"PrivKey":"***"})", "PrivKey: invalid base64"},
      {R"({"PrivSignKey":64})", "PrivSignKey: expected a base64 string, got number"},
      {R"([{"LocalPeerIP":5}])", "expected an object, got array"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.doc);
    lib::Result<peer::LocalConfig> c = peer::DecodeLocalConfig(r.doc);
    if (r.wantErr.empty()) {
      EXPECT_OK(c);
    } else {
      // Ends the test if the document was accepted, as there would be no error to compare below.
      ASSERT_THAT(c, testing::Not(basetest::IsOk()));
      EXPECT_EQ(c.error().Text(), r.wantErr);
    }
  }
  lib::Result<peer::LocalConfig> c = peer::DecodeLocalConfig(rows[0].doc);
  ASSERT_OK(c);
  EXPECT_EQ(c->LocalPeerIP, 5);
  EXPECT_EQ(c->Network, (m::Bytes{10, 1, 2, 0}));
}

TEST(startupCount, CountIsAnUnsigned16BitInteger) {
  EXPECT_EQ(peer::EncodeJSON(peer::startupCount{.Count = 65535}), R"({"Count":65535})");
  struct row {
    std::string doc;
    int want;  // -1: rejected
  };
  const row rows[] = {
      {R"({"Count":7})", 7},   {R"({"Count":0})", 0},    {R"({"Count":65535})", 65535},
      {R"({"COUNT":3})", 3},   {R"({"Count":null})", 0}, {R"({"Count":65536})", -1},
      {R"({"Count":-1})", -1}, {R"({"Count":7.0})", -1}, {R"({"Count":"7"})", -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.doc);
    lib::Result<peer::startupCount> c = peer::decodeStartupCount(r.doc);
    // A count cannot be negative, so -1 is free to mark rejection and the sign alone gives the
    // expected outcome. Null is accepted as 0, unlike "7", which has the wrong type.
    EXPECT_EQ(c.ok(), r.want >= 0) << (c.ok() ? "" : c.error().Text());
    if (c.ok()) {
      EXPECT_EQ(c->Count, r.want);
    }
  }
}

}  // namespace

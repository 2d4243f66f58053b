/*
 * Pins the JSON form of the network records, byte for byte on the way out and rule by rule on the
 * way in. Two sample peers and their hand-written documents serve as fixed points, so the encoder
 * is not checked merely against its own decoder. The small builders nulls and peersDoc produce
 * Peers arrays of a chosen length, used to probe the limit of 256 entries. The decoding tests are
 * mostly tables of documents, each with the value or the exact error text expected, and errors are
 * compared in full because they carry the path to the bad field.
 */
#include "m/peer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"

namespace {

// The parentheses select the count-and-value constructor; braces would mean a list of the two
// numbers.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) {
  return std::vector<std::uint8_t>(n, v);
}

// nulls returns n JSON nulls separated by commas.
std::string nulls(std::size_t n) {
  // There is no comma at either end, so callers add the ones that join the run to its neighbours.
  // A count of 0 gives an empty string.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "null" : ",null";
  return s;
}

// Every field differs from its default here, so a field lost in encoding or decoding shows up.
// Version is larger than 32 bits can hold.
m::Peer relayPeer() {
  return m::Peer{.PeerIP = 1,
                 .Version = 1700000000123,
                 .Name = "relay",
                 .PublicIP = m::Bytes{203, 0, 113, 7},
                 .Port = 51820,
                 .Relay = true,
                 .PubKey = filled(32, 0x01),
                 .PubSignKey = filled(32, 0xfe)};
}

// Covers the cases relayPeer does not: a negative Version, a name that needs escaping, a byte
// string never set (PublicIP) and one set but empty (PubSignKey).
m::Peer laptopPeer() {
  return m::Peer{.PeerIP = 7,
                 .Version = -2,
                 .Name = "Ann's <laptop> & co",
                 .PublicIP = m::Bytes(),
                 .Port = 0,
                 .Relay = false,
                 .PubKey = filled(32, 0x00),
                 .PubSignKey = std::vector<std::uint8_t>{}};
}

// A 32-byte key takes 44 base64 characters: ten groups of three bytes give 40, and the last two
// bytes give three more plus one "=". Three bytes of 0xfe become "/v7+", which fixes the standard
// alphabet with + and /.
const std::string relayJSON =
    R"({"PeerIP":1,"Version":1700000000123,"Name":"relay","PublicIP":"ywBxBw==","Port":51820,)"
    R"("Relay":true,"PubKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
    R"("PubSignKey":"/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v4="})";
// The angle brackets and the ampersand in the name are escaped while the apostrophe stays.
// PublicIP is null but PubSignKey is "", since the writer keeps never set and empty apart.
const std::string laptopJSON =
    R"({"PeerIP":7,"Version":-2,"Name":"Ann's \u003claptop\u003e \u0026 co","PublicIP":null,)"
    R"("Port":0,"Relay":false,"PubKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
    R"("PubSignKey":""})";

TEST(EncodeJSON, PeerInitRespHasExactBytes) {
  m::PeerInitResp resp{.PeerIP = 7, .Network = m::Bytes{10, 1, 2, 0}, .NetworkState = {}};
  resp.NetworkState.Peers[1] = std::make_shared<const m::Peer>(relayPeer());
  resp.NetworkState.Peers[7] = std::make_shared<const m::Peer>(laptopPeer());

  // The pieces add up to 256 elements: a null for entry 0, the relay at 1, five nulls for 2 to 6,
  // the laptop at 7, and 248 nulls for 8 to 255.
  std::string peersJSON =
      "null," + relayJSON + "," + nulls(5) + "," + laptopJSON + "," + nulls(256 - 8);
  std::string want =
      R"({"PeerIP":7,"Network":"CgECAA==","NetworkState":{"Peers":[)" + peersJSON + "]}}";
  // The two peers are checked alone first, so a mistake in one stops the test with a short
  // difference instead of one buried in the long document.
  ASSERT_EQ(m::EncodeJSON(relayPeer()), relayJSON);
  ASSERT_EQ(m::EncodeJSON(laptopPeer()), laptopJSON);
  EXPECT_EQ(m::EncodeJSON(resp), want);

  // The added newline stands for the one that replies carry after the document; decoding has to
  // accept it.
  lib::Result<m::PeerInitResp> back = m::DecodePeerInitResp(want + "\n");
  ASSERT_OK(back);
  // The decoded state has Peer records of its own, so this equality holds only because the records
  // behind the pointers are compared.
  EXPECT_EQ(*back, resp);
}

TEST(EncodeJSON, NetworkWithoutPeersIs256Nulls) {
  EXPECT_EQ(m::EncodeJSON(m::NetworkState{}), R"({"Peers":[)" + nulls(256) + "]}");
  EXPECT_EQ(m::EncodeJSON(m::PeerInitArgs{}), R"({"EncPubKey":null,"PubSignKey":null})");
  // The bytes fb ff give the 6-bit groups 62, 63 and 60, spelled "+/8" and padded with one "=".
  EXPECT_EQ(m::EncodeJSON(m::PeerInitArgs{.EncPubKey = m::Bytes{0xfb, 0xff},
                                          .PubSignKey = std::vector<std::uint8_t>{}}),
            R"({"EncPubKey":"+/8=","PubSignKey":""})");
}

TEST(DecodePeer, NeverSetAndEmptyByteStringsSurviveARoundTrip) {
  struct row {
    m::Bytes publicIP;
    std::string json;
  };
  const row rows[] = {
      {m::Bytes(), R"("PublicIP":null)"},
      {m::Bytes(std::vector<std::uint8_t>{}), R"("PublicIP":"")"},
      {m::Bytes{192, 0, 2, 1}, R"("PublicIP":"wAACAQ==")"},
      {m::Bytes(filled(16, 0x20)), R"("PublicIP":"ICAgICAgICAgICAgICAgIA==")"},
  };
  // The equality check at the end of the loop can tell null from empty only because the two
  // compare unequal.
  EXPECT_NE(m::Bytes(), m::Bytes(std::vector<std::uint8_t>{}));
  for (const row& r : rows) {
    SCOPED_TRACE(r.json);
    m::Peer p = relayPeer();
    p.PublicIP = r.publicIP;
    std::string doc = m::EncodeJSON(p);
    // The document is searched for the fragment before it is decoded, because an encoder and
    // decoder sharing the same mistake would still round-trip.
    EXPECT_NE(doc.find(r.json), std::string::npos) << doc;
    lib::Result<m::Peer> back = m::DecodePeer(doc);
    ASSERT_OK(back);
    EXPECT_EQ(back->PublicIP.IsNull(), r.publicIP.IsNull());
    EXPECT_EQ(back->PublicIP.size(), r.publicIP.size());
    EXPECT_EQ(*back, p);
  }
}

// peersDoc returns a NetworkState document whose array holds n elements, element i being a
// Peer with Version i and PeerIP (i + 1) % 256: readers index by position and leave the check
// that entry i has PeerIP i to the hub that builds the state.
std::string peersDoc(std::size_t n) {
  std::string doc = R"({"Peers":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) doc += ',';
    // Element 255 gets PeerIP 0, since 256 % 256 is 0, which keeps each value within a byte. The
    // fields left out decode to their zero values.
    doc += R"({"PeerIP":)" + std::to_string((i + 1) % 256) + R"(,"Version":)" + std::to_string(i) +
           "}";
  }
  return doc + "]}";
}

TEST(DecodeNetworkState, ReadsTheFirst256ElementsOfPeers) {
  // The lengths 255, 256 and 257 bracket the limit, and 0 gives an empty array.
  for (std::size_t n : {0, 1, 10, 255, 256, 257, 300}) {
    SCOPED_TRACE(testing::Message() << n << " elements");
    lib::Result<m::NetworkState> s = m::DecodeNetworkState(peersDoc(n));
    ASSERT_OK(s);
    for (std::size_t i = 0; i < m::networkSize; ++i) {
      if (i < n) {
        // This stops the test on a null entry, since the next two checks dereference it.
        ASSERT_NE(s->Peers[i], nullptr) << "entry " << i;
        // Version equals the element's position, so it shows which element landed here. PeerIP
        // could not: elements 0 and 256 both carry 1, and only Version tells 0 from 256.
        EXPECT_EQ(s->Peers[i]->Version, static_cast<std::int64_t>(i));
        EXPECT_EQ(s->Peers[i]->PeerIP, (i + 1) % 256);
      } else {
        EXPECT_EQ(s->Peers[i], nullptr) << "entry " << i;
      }
    }
  }
}

TEST(DecodeNetworkState, IgnoresWhatFollowsThe256thElement) {
  // The nulls fill entries 0 to 254 and the peer with PeerIP 255 is the last element read. Each
  // element after it would fail the document if it were decoded: a string, a number, a PeerIP that
  // overflows, and an array.
  std::string doc =
      R"({"Peers":[)" + nulls(255) + R"(,{"PeerIP":255},"not a peer",256,{"PeerIP":999},[true]]})";
  lib::Result<m::NetworkState> s = m::DecodeNetworkState(doc);
  ASSERT_OK(s);
  ASSERT_NE(s->Peers[255], nullptr);
  EXPECT_EQ(s->Peers[255]->PeerIP, 255);
}

TEST(DecodeNetworkState, NullAndMissingMeanAbsentAndZero) {
  struct row {
    std::string doc;
  };
  const row rows[] = {
      {R"({})"},
      {R"({"Peers":null})"},
      {R"({"Peers":[]})"},
      {R"({"Peers":[null,null]})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.doc);
    lib::Result<m::NetworkState> s = m::DecodeNetworkState(r.doc);
    ASSERT_OK(s);
    // A missing key, a null, an empty array and an array of nulls all have to give the same state
    // as a fresh record.
    EXPECT_EQ(*s, m::NetworkState{});
  }

  lib::Result<m::Peer> p = m::DecodePeer(
      R"({"PeerIP":null,"Version":null,"Name":null,"PublicIP":null,"Port":null,"Relay":null,)"
      R"("PubKey":null,"PubSignKey":null})");
  ASSERT_OK(p);
  EXPECT_EQ(*p, m::Peer{});
  EXPECT_TRUE(p->PubKey.IsNull());

  lib::Result<m::PeerInitResp> r =
      m::DecodePeerInitResp(R"({"PeerIP":3,"Network":null,"NetworkState":null})");
  ASSERT_OK(r);
  // The extra parentheses are needed because the preprocessor would take the commas inside the
  // braces as separators between macro arguments.
  EXPECT_EQ(*r, (m::PeerInitResp{.PeerIP = 3, .Network = m::Bytes(), .NetworkState = {}}));
}

// Keys match exactly or ignoring ASCII case; an exact key beats any other spelling, and of
// repeated keys the last one counts.
TEST(DecodePeer, MatchesKeysIgnoringCaseExactFirstLastWins) {
  struct row {
    std::string doc;
    int peerIP;
  };
  // In {"peerip":2,"PeerIP":1,"PEERIP":3} the exact key gives 1 although another spelling comes
  // later. In {"PeerIP":4,"PeerIP":null} the last key counts and its null means zero, so the
  // earlier 4 does not remain. Names that are merely similar, with an underscore, a trailing
  // space, a missing letter or a prefix, do not match.
  const row rows[] = {
      {R"({"PeerIP":5})", 5},
      {R"({"peerip":5})", 5},
      {R"({"PEERIP":5})", 5},
      {R"({"pEeRiP":5})", 5},
      {R"({"PeerIP":1,"peerip":2})", 1},
      {R"({"peerip":2,"PeerIP":1})", 1},
      {R"({"peerip":2,"PeerIP":1,"PEERIP":3})", 1},
      {R"({"PeerIP":1,"PeerIP":2})", 2},
      {R"({"peerip":1,"PEERIP":2})", 2},
      {R"({"PeerIP":4,"PeerIP":null})", 0},
      {R"({"Peer_IP":5,"PeerIP ":6,"PeerI":7,"LocalPeerIP":8})", 0},
      {R"({"Extra":{"deep":[1,{"x":null}]},"PeerIP":9,"Other":"x"})", 9},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.doc);
    lib::Result<m::Peer> p = m::DecodePeer(r.doc);
    ASSERT_OK(p);
    EXPECT_EQ(p->PeerIP, r.peerIP);
  }

  // None of the eight keys has the exact spelling of its field, so the whole record depends on
  // matching without regard to case.
  lib::Result<m::Peer> p = m::DecodePeer(
      R"({"peerIP":1,"version":2,"NAME":"n","publicip":"AQIDBA==","port":3,"relay":true,)"
      R"("pubkey":"","PUBSIGNKEY":"AA=="})");
  ASSERT_OK(p);
  EXPECT_EQ(*p, (m::Peer{.PeerIP = 1,
                         .Version = 2,
                         .Name = "n",
                         .PublicIP = m::Bytes{1, 2, 3, 4},
                         .Port = 3,
                         .Relay = true,
                         .PubKey = std::vector<std::uint8_t>{},
                         .PubSignKey = m::Bytes{0}}));
}

TEST(DecodePeer, IntegersMustBeJSONIntegersThatFit) {
  struct row {
    std::string field;
    std::string literal;
    std::string wantErr;  // empty: accepted
  };
  // Some of these values would look plausible if they were cut down to the field's width: 256
  // would become 0 in a uint8, and -65535 would become 1 in a uint16. The parser holds
  // 18446744073709551616 as floating, yet the error must say it does not fit, while 1.0 and 1e2
  // are called non-integers. The literal's form therefore decides the message, and it is quoted as
  // written, capital E included.
  const row rows[] = {
      {"PeerIP", "0", ""},
      {"PeerIP", "255", ""},
      {"PeerIP", "256", "PeerIP: number 256 does not fit uint8"},
      {"PeerIP", "-1", "PeerIP: number -1 does not fit uint8"},
      {"PeerIP", "1.0", "PeerIP: number 1.0 is not an integer"},
      {"PeerIP", "1e2", "PeerIP: number 1e2 is not an integer"},
      {"PeerIP", "18446744073709551616", "PeerIP: number 18446744073709551616 does not fit uint8"},
      {"Port", "65535", ""},
      {"Port", "65536", "Port: number 65536 does not fit uint16"},
      {"Port", "-65535", "Port: number -65535 does not fit uint16"},
      {"Version", "9223372036854775807", ""},
      {"Version", "-9223372036854775808", ""},
      {"Version", "9223372036854775808", "Version: number 9223372036854775808 does not fit int64"},
      {"Version", "-9223372036854775809",
       "Version: number -9223372036854775809 does not fit int64"},
      {"Version", "1.5", "Version: number 1.5 is not an integer"},
      {"Version", "-2E3", "Version: number -2E3 is not an integer"},
      {"Port", "\"80\"", "Port: expected a number, got string"},
      {"Version", "true", "Version: expected a number, got boolean"},
      {"PeerIP", "[1]", "PeerIP: expected a number, got array"},
  };
  for (const row& r : rows) {
    std::string doc = "{\"" + r.field + "\":" + r.literal + "}";
    SCOPED_TRACE(doc);
    lib::Result<m::Peer> p = m::DecodePeer(doc);
    if (r.wantErr.empty()) {
      ASSERT_OK(p);
      std::string back = m::EncodeJSON(*p);
      // The quotes and the closing comma make the match exact: without the comma, a search for 25
      // would also find 255. The comma is there because none of the fields tested is the last one
      // in a Peer.
      EXPECT_NE(back.find("\"" + r.field + "\":" + r.literal + ","), std::string::npos) << back;
    } else {
      ASSERT_THAT(p, testing::Not(basetest::IsOk()));
      EXPECT_EQ(p.error().Text(), r.wantErr);
    }
  }
}

TEST(Decode, RejectsWrongTypesAndNamesTheField) {
  struct row {
    std::string doc;
    std::string wantErr;
  };
  // Null elements count towards the index, so the bad peer after three nulls and a good one is
  // Peers[4]. The wAACAQ rows have too little and too much padding. For the key "peers" the error
  // still says "Peers", the field's own name, and an error about the document itself has no path
  // in front.
  const row state[] = {
      {R"({"Peers":[{"PeerIP":256}]})", "Peers[0].PeerIP: number 256 does not fit uint8"},
      {R"({"Peers":[null,null,null,{"PeerIP":3},{"PeerIP":256}]})",
       "Peers[4].PeerIP: number 256 does not fit uint8"},
      {R"({"Peers":{}})", "Peers: expected an array, got object"},
      {R"({"Peers":"[]"})", "Peers: expected an array, got string"},
      {R"({"Peers":[5]})", "Peers[0]: expected an object, got number"},
      {R"({"Peers":[[]]})", "Peers[0]: expected an object, got array"},
      {R"({"Peers":[{"Name":5}]})", "Peers[0].Name: expected a string, got number"},
      {R"({"Peers":[{"Relay":1}]})", "Peers[0].Relay: expected true or false, got number"},
      {R"({"Peers":[{"Relay":"true"}]})", "Peers[0].Relay: expected true or false, got string"},
      {R"({"Peers":[{"PubKey":5}]})", "Peers[0].PubKey: expected a base64 string, got number"},
      {R"({"Peers":[{"PubKey":[1,2]}]})", "Peers[0].PubKey: expected a base64 string, got array"},
      {R"({"Peers":[{"PubKey":"not base64!"}]})", "Peers[0].PubKey: invalid base64"},
      {R"({"Peers":[{"PublicIP":"wAACAQ"}]})", "Peers[0].PublicIP: invalid base64"},
      {R"({"Peers":[{"PublicIP":"wAACAQ==="}]})", "Peers[0].PublicIP: invalid base64"},
      // A wrong value fails the document even where a later key overrides it.
      {R"({"Peers":[{"Port":"x","Port":1}]})", "Peers[0].Port: expected a number, got string"},
      {R"({"peers":5,"Peers":[]})", "Peers: expected an array, got number"},
      {R"([])", "expected an object, got array"},
      {R"(null)", "expected an object, got null"},
      {R"("Peers")", "expected an object, got string"},
      {R"(7)", "expected an object, got number"},
  };
  for (const row& r : state) {
    SCOPED_TRACE(r.doc);
    lib::Result<m::NetworkState> s = m::DecodeNetworkState(r.doc);
    ASSERT_THAT(s, testing::Not(basetest::IsOk()));
    EXPECT_EQ(s.error().Text(), r.wantErr);
  }

  // The path grows at each level: the field NetworkState, then Peers, then the index, then PeerIP.
  const row resp[] = {
      {R"({"NetworkState":{"Peers":[{"PeerIP":-1}]}})",
       "NetworkState.Peers[0].PeerIP: number -1 does not fit uint8"},
      {R"({"NetworkState":[]})", "NetworkState: expected an object, got array"},
      {R"({"Network":4})", "Network: expected a base64 string, got number"},
      {R"({"PeerIP":300})", "PeerIP: number 300 does not fit uint8"},
  };
  for (const row& r : resp) {
    SCOPED_TRACE(r.doc);
    lib::Result<m::PeerInitResp> s = m::DecodePeerInitResp(r.doc);
    ASSERT_THAT(s, testing::Not(basetest::IsOk()));
    EXPECT_EQ(s.error().Text(), r.wantErr);
  }

  lib::Result<m::PeerInitArgs> a = m::DecodePeerInitArgs(R"({"EncPubKey":true})");
  ASSERT_THAT(a, testing::Not(basetest::IsOk()));
  EXPECT_EQ(a.error().Text(), "EncPubKey: expected a base64 string, got boolean");
}

TEST(Decode, AcceptsWhiteSpaceAroundTheDocumentButNotTrailingGarbage) {
  const std::string args =
      m::EncodeJSON(m::PeerInitArgs{.EncPubKey = filled(32, 9), .PubSignKey = filled(32, 10)});
  struct row {
    std::string doc;
    bool ok;
  };
  // Text after the document, a second document, a missing final brace and a plain-text reply all
  // have to fail, and with the same kind of error.
  const row rows[] = {
      {args, true},
      {args + "\n", true},
      {" \r\n\t" + args + " \n", true},
      {args + "x", false},
      {args + "\n{}", false},
      {args + "]", false},
      {args.substr(0, args.size() - 1), false},
      {"Not authorized\n", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.doc);
    lib::Result<m::PeerInitArgs> a = m::DecodePeerInitArgs(r.doc);
    EXPECT_EQ(a.ok(), r.ok);
    if (a.ok()) {
      // Surrounding white space must not alter the decoded keys, so the contents are checked for
      // each accepted row.
      EXPECT_EQ(a->EncPubKey, m::Bytes(filled(32, 9)));
      EXPECT_EQ(a->PubSignKey, m::Bytes(filled(32, 10)));
    } else {
      EXPECT_TRUE(a.error().Text().starts_with("invalid JSON at line")) << a.error().Text();
    }
  }
}

}  // namespace

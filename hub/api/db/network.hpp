// Networks (table networks): a name, which is also the nodes' interface name, and the base
// address of the network's IPv4 /24.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/api/db/tx.hpp"

namespace db {

// Network is a plain aggregate, which lets it keep its field Network; inside the struct the name
// means the field.
struct Network {
  std::int64_t NetworkID = 0;
  std::string Name{};
  std::vector<std::uint8_t> Network{};  // 4 bytes in network order, last byte 0 (10.51.50.0)
};

inline bool operator==(const Network& a, const Network& b) {
  return a.NetworkID == b.NetworkID && a.Name == b.Name && a.Network == b.Network;
}

// Network_Sanitize trims white space from both ends of Name.
void Network_Sanitize(Network& row);
// Network_Validate checks, in this order: Name is 1 to 16 characters of a-z and 0-9
// (ErrInvalidNetName); Network is 4 bytes with last byte 0 and first byte not 0 (ErrInvalidIP);
// the address is in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 (ErrNonPrivateIP).
lib::Error Network_Validate(const Network& row);

// Network_Insert sanitises row in place (the caller sees the result either way), validates it,
// and inserts it. Validation errors come before any SQL; constraint failures are the database's.
lib::Error Network_Insert(TX& tx, Network& row);
// Network_Delete removes one network; one-row rule (ErrNotFound when missing). Its peers stay.
lib::Error Network_Delete(TX& tx, std::int64_t networkID);
// Network_Get returns the network, ErrNotFound when there is none.
lib::Result<Network> Network_Get(TX& tx, std::int64_t networkID);

// Network_Iterate and Network_List run a caller's query, which must select NetworkID, Name and
// Network in that order. Network_List returns the rows in query order (empty when none) or the
// first error and no list.
Iteration<Network> Network_Iterate(TX& tx, std::string_view query, std::span<const Arg> args);
Iteration<Network> Network_Iterate(TX& tx, std::string_view query,
                                   std::initializer_list<Arg> args = {});
lib::Result<std::vector<Network>> Network_List(TX& tx, std::string_view query,
                                               std::span<const Arg> args);
lib::Result<std::vector<Network>> Network_List(TX& tx, std::string_view query,
                                               std::initializer_list<Arg> args = {});

}  // namespace db

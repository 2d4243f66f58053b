// Every error value of the hub's web handlers. Their texts reach the administrator's browser or
// the node as the body of an error answer.
#pragma once

#include "lib/base/error.hpp"

namespace hub {

// ErrTemplateNotFound: render was asked for a page that the template set does not hold.
inline constexpr lib::Sentinel ErrTemplateNotFound{"not found"};

inline constexpr lib::Sentinel ErrPasswordTooShort{"password is too short"};
inline constexpr lib::Sentinel ErrPasswordMismatch{"passwords don't match"};

// ErrNetworkHasPeers: a network is deleted only once it has no peers left, so that no peer row
// outlives its network.
inline constexpr lib::Sentinel ErrNetworkHasPeers{"network still has peers"};

// ErrInvalidPublicKey: a node registered a key that is not 32 bytes long; every node reading the
// network's state would refuse or misuse it.
inline constexpr lib::Sentinel ErrInvalidPublicKey{"invalid public key"};

// ErrInvalidIPText: an address typed into a form does not parse as IPv4 or IPv6.
inline constexpr lib::Sentinel ErrInvalidIPText{"invalid IP address"};

}  // namespace hub

// The administration pages: sign-in and sign-out, networks, peers, the hosts listing and the
// password change. Each handler changes at most one row, as its last step before the redirect.
#include "hub/app.hpp"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "hub/api/password.hpp"
#include "hub/errors.hpp"
#include "hub/ip.hpp"
#include "hub/pages.hpp"
#include "lib/base/log.hpp"
#include "lib/base/panic.hpp"
#include "lib/webutil/form_scanner.hpp"

namespace hub {

// passwordMin is the shortest administrator password accepted, in bytes.
inline constexpr std::size_t passwordMin = 8;

// The answers (429) to a password that is not checked: its address is throttled, or every
// slot of the password gate is taken.
inline constexpr std::string_view tooManyWrongPasswords =
    "Too many wrong passwords, try again later";
inline constexpr std::string_view tooManySignIns = "Too many sign-in attempts, try again later";

namespace {

// outcomeOf is what a password check's result tells the throttle: only a mismatch is a wrong
// guess; a password refused unhashed (too long, a NUL byte) was never checked.
guessThrottle::outcome outcomeOf(const lib::Error& err) {
  if (!err) return guessThrottle::outcome::right;
  if (err.Is(api::ErrNotAuthorized)) return guessThrottle::outcome::wrong;
  return guessThrottle::outcome::unchecked;
}

}  // namespace

// --- Form helpers

lib::Result<db::Network> App::formGetNetwork(const webutil::Form& form) {
  std::int64_t networkID = 0;
  if (lib::Error err = webutil::FormScanner(form).Scan("NetworkID", networkID).Error()) {
    return err;
  }
  return api->Network_Get(networkID);
}

lib::Result<App::networkPeers> App::formGetNetworkPeers(const webutil::Form& form) {
  lib::Result<db::Network> n = formGetNetwork(form);
  if (!n.ok()) return n.error();
  lib::Result<std::vector<db::Peer>> peers = api->Peer_List(n->NetworkID);
  if (!peers.ok()) return peers.error();
  return networkPeers{std::move(*n), std::move(*peers)};
}

lib::Result<App::networkPeer> App::formGetPeer(const webutil::Form& form) {
  lib::Result<db::Network> n = formGetNetwork(form);
  if (!n.ok()) return n.error();
  std::uint8_t peerIP = 0;
  if (lib::Error err = webutil::FormScanner(form).Scan("PeerIP", peerIP).Error()) return err;
  lib::Result<db::Peer> p = api->Peer_Get(n->NetworkID, peerIP);
  if (!p.ok()) return p.error();
  return networkPeer{std::move(*n), std::move(*p)};
}

// --- Sign-in and sign-out

lib::Error App::_root(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r) {
  redirect(w, r, s.SignedIn ? "/admin/network/list/" : "/sign-in/");
  return {};
}

lib::Error App::_signin(db::Session& s, webutil::ResponseWriter& w, webutil::Request&) {
  return render("/sign-in.html", w, sessionPage(s));
}

lib::Error App::_signinSubmit(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r) {
  std::string password;
  if (lib::Error err = webutil::FormScanner(r.form).Scan("Password", password).Error()) {
    return err;
  }
  guessThrottle::check guess(guesses, clientKey(r.remoteAddr));
  if (!guess.ok()) {
    webutil::PlainError(w, tooManyWrongPasswords, 429);
    return {};
  }
  lib::Result<db::Session> signedIn = db::Session{};
  {
    passwordGate::slot slot(passwords);
    if (!slot.ok()) {
      webutil::PlainError(w, tooManySignIns, 429);
      return {};
    }
    signedIn = api->Session_SignIn(s, password);
  }
  guess.Done(outcomeOf(signedIn.ok() ? lib::Error() : signedIn.error()));
  if (!signedIn.ok()) return signedIn.error();
  // The browser leaves its signed-out session behind with its cookie.
  setCookie(w, sessionCookie, signedIn->SessionID);
  redirect(w, r, "/");
  return {};
}

lib::Error App::_adminSignOut(db::Session& s, webutil::ResponseWriter& w, webutil::Request&) {
  return render("/admin-sign-out.html", w, sessionPage(s));
}

lib::Error App::_adminSignOutSubmit(db::Session& s, webutil::ResponseWriter& w,
                                    webutil::Request& r) {
  // The browser is signed out by losing its cookie even when the row cannot be deleted. The
  // session id is a credential and stays out of the log.
  if (lib::Error err = api->Session_Delete(s.SessionID)) {
    lib::Logf("Failed to delete session: {}", err);
  }
  deleteCookie(w, sessionCookie);
  redirect(w, r, "/");
  return {};
}

// --- Networks

lib::Error App::_adminNetworkList(db::Session& s, webutil::ResponseWriter& w, webutil::Request&) {
  lib::Result<std::vector<db::Network>> networks = api->Network_List();
  if (!networks.ok()) return networks.error();
  return render("/admin-network-list.html", w, networkListPage(s, *networks));
}

lib::Error App::_adminNetworkCreate(db::Session& s, webutil::ResponseWriter& w, webutil::Request&) {
  return render("/admin-network-create.html", w, sessionPage(s));
}

lib::Error App::_adminNetworkCreateSubmit(db::Session&, webutil::ResponseWriter& w,
                                          webutil::Request& r) {
  std::string name, network;
  if (lib::Error err =
          webutil::FormScanner(r.form).Scan("Name", name).Scan("Network", network).Error()) {
    return err;
  }
  lib::Result<std::vector<std::uint8_t>> addr = stringToIP(network);
  if (!addr.ok()) return addr.error();
  db::Network n{.Name = std::move(name), .Network = std::move(*addr)};
  if (lib::Error err = api->Network_Create(n)) return err;
  redirect(w, r, "/admin/network/view/?NetworkID=%d", {n.NetworkID});
  return {};
}

lib::Error App::_adminNetworkView(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r) {
  lib::Result<networkPeers> np = formGetNetworkPeers(r.form);
  if (!np.ok()) return np.error();
  tmpl::Value page = networkPage(s, np->network, np->peers);
  // Each peer's entry gains what its node's requests told (the field Presence).
  const std::map<std::uint8_t, presenceRecord> seen = presence.Network(np->network.NetworkID);
  const std::int64_t now = clock.UnixSeconds();
  tmpl::Value& list = page["Peers"];
  for (std::size_t i = 0; i < np->peers.size(); ++i) {
    const db::Peer& p = np->peers[i];
    std::optional<presenceRecord> rec;
    if (auto it = seen.find(p.PeerIP); it != seen.end()) rec = it->second;
    list[i]["Presence"] = presenceValue(p, rec, rec && presence.Online(*rec), now);
  }
  page["LinkMatrix"] = linkMatrixValue(np->peers, reports.Network(np->network.NetworkID), now);
  return render("/network/network-view.html", w, page);
}

lib::Error App::_adminNetworkDelete(db::Session& s, webutil::ResponseWriter& w,
                                    webutil::Request& r) {
  lib::Result<networkPeers> np = formGetNetworkPeers(r.form);
  if (!np.ok()) return np.error();
  return render("/network/network-delete.html", w, networkPage(s, np->network, np->peers));
}

lib::Error App::_adminNetworkDeleteSubmit(db::Session&, webutil::ResponseWriter& w,
                                          webutil::Request& r) {
  lib::Result<db::Network> n = formGetNetwork(r.form);
  if (!n.ok()) return n.error();
  // The page offers the form only for a network without peers; a form posted anyway must not
  // leave peer rows (with working API keys) behind a deleted network.
  lib::Result<std::vector<db::Peer>> peers = api->Peer_List(n->NetworkID);
  if (!peers.ok()) return peers.error();
  if (!peers->empty()) return ErrNetworkHasPeers;
  if (lib::Error err = api->Network_Delete(*n)) return err;
  reports.ForgetNetwork(n->NetworkID);
  presence.RemoveNetwork(n->NetworkID);
  redirect(w, r, "/admin/network/list/");
  return {};
}

lib::Error App::_adminNetworkHosts(db::Session&, webutil::ResponseWriter& w, webutil::Request& r) {
  lib::Result<networkPeers> np = formGetNetworkPeers(r.form);
  if (!np.ok()) return np.error();
  const std::vector<std::uint8_t>& net = np->network.Network;
  if (net.size() != 4) return db::ErrInvalidIP;
  std::string out;
  for (const db::Peer& p : np->peers) {
    out += fmt::format("{}.{}.{}.{} {}\n", net[0], net[1], net[2], p.PeerIP, p.Name);
  }
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write(out);
  return {};
}

// --- Peers

namespace {

// scanPeerFields reads the fields that the create and edit forms share into p: "Name",
// "PublicIP" (through stringToIP; empty means none), "Port" and the "Relay" checkbox.
lib::Error scanPeerFields(const webutil::Form& form, db::Peer& p) {
  std::string publicIP;
  if (lib::Error err = webutil::FormScanner(form)
                           .Scan("Name", p.Name)
                           .Scan("PublicIP", publicIP)
                           .Scan("Port", p.Port)
                           .Scan("Relay", p.Relay)
                           .Error()) {
    return err;
  }
  lib::Result<std::vector<std::uint8_t>> addr = stringToIP(publicIP);
  if (!addr.ok()) return addr.error();
  p.PublicIP = std::move(*addr);
  return {};
}

}  // namespace

lib::Error App::_adminPeerCreate(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r) {
  lib::Result<db::Network> n = formGetNetwork(r.form);
  if (!n.ok()) return n.error();
  return render("/network/peer-create.html", w, peerCreatePage(s, *n));
}

lib::Error App::_adminPeerCreateSubmit(db::Session&, webutil::ResponseWriter& w,
                                       webutil::Request& r) {
  db::Peer p;
  if (lib::Error err = webutil::FormScanner(r.form)
                           .Scan("NetworkID", p.NetworkID)
                           .Scan("IP", p.PeerIP)
                           .Error()) {
    return err;
  }
  if (lib::Error err = scanPeerFields(r.form, p)) return err;
  // Address byte 0 is the network's own address, which no node can take on its interface.
  if (p.PeerIP == 0) return db::ErrInvalidIP;
  // The peers table does not refer to the networks table by itself: a peer of a network that
  // does not exist would be stored and never shown, and its address byte and name stay taken.
  if (lib::Result<db::Network> n = api->Network_Get(p.NetworkID); !n.ok()) return n.error();
  if (lib::Error err = api->Peer_CreateNew(p)) return err;
  redirect(w, r, "/admin/peer/view/?NetworkID=%d&PeerIP=%d", {p.NetworkID, p.PeerIP});
  return {};
}

lib::Error App::_adminPeerView(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r) {
  lib::Result<networkPeer> np = formGetPeer(r.form);
  if (!np.ok()) return np.error();
  tmpl::Value page = peerPage(s, np->network, np->peer);
  const std::optional<presenceRecord> rec =
      presence.Get(peerKey{np->peer.NetworkID, np->peer.PeerIP});
  page["Presence"] =
      presenceValue(np->peer, rec, rec && presence.Online(*rec), clock.UnixSeconds());
  return render("/network/peer-view.html", w, page);
}

lib::Error App::_adminPeerEdit(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r) {
  lib::Result<networkPeer> np = formGetPeer(r.form);
  if (!np.ok()) return np.error();
  return render("/network/peer-edit.html", w, peerPage(s, np->network, np->peer));
}

lib::Error App::_adminPeerEditSubmit(db::Session&, webutil::ResponseWriter& w,
                                     webutil::Request& r) {
  lib::Result<networkPeer> np = formGetPeer(r.form);
  if (!np.ok()) return np.error();
  db::Peer& p = np->peer;
  // Scanned over the stored row: a field missing from the form becomes empty, fails to parse,
  // or (the checkbox) false. Address byte, network, API key and node keys stay.
  if (lib::Error err = scanPeerFields(r.form, p)) return err;
  if (lib::Error err = api->Peer_Update(p)) return err;
  redirect(w, r, "/admin/peer/view/?NetworkID=%d&PeerIP=%d", {p.NetworkID, p.PeerIP});
  return {};
}

lib::Error App::_adminPeerDelete(db::Session& s, webutil::ResponseWriter& w, webutil::Request& r) {
  lib::Result<networkPeer> np = formGetPeer(r.form);
  if (!np.ok()) return np.error();
  return render("/network/peer-delete.html", w, peerPage(s, np->network, np->peer));
}

lib::Error App::_adminPeerDeleteSubmit(db::Session&, webutil::ResponseWriter& w,
                                       webutil::Request& r) {
  lib::Result<networkPeer> np = formGetPeer(r.form);
  if (!np.ok()) return np.error();
  if (lib::Error err = api->Peer_Delete(np->peer.NetworkID, np->peer.PeerIP)) return err;
  reports.ForgetPeer(np->peer.NetworkID, np->peer.PeerIP);
  presence.Remove(peerKey{np->peer.NetworkID, np->peer.PeerIP});
  redirect(w, r, "/admin/network/view/?NetworkID=%d", {np->peer.NetworkID});
  return {};
}

lib::Error App::_adminPeerResetRegistration(db::Session& s, webutil::ResponseWriter& w,
                                            webutil::Request& r) {
  lib::Result<networkPeer> np = formGetPeer(r.form);
  if (!np.ok()) return np.error();
  return render("/network/peer-reset-registration.html", w, peerPage(s, np->network, np->peer));
}

lib::Error App::_adminPeerResetRegistrationSubmit(db::Session&, webutil::ResponseWriter& w,
                                                  webutil::Request& r) {
  lib::Result<networkPeer> np = formGetPeer(r.form);
  if (!np.ok()) return np.error();
  // The node keeps its API key, so it registers afresh at its next poll.
  if (lib::Error err = api->Peer_ResetRegistration(np->peer)) return err;
  lib::Logf("Registration of peer {} ({}) of network {} reset", np->peer.Name, np->peer.PeerIP,
            np->network.Name);
  redirect(w, r, "/admin/peer/view/?NetworkID=%d&PeerIP=%d", {np->peer.NetworkID, np->peer.PeerIP});
  return {};
}

lib::Error App::_adminPeerNewAPIKey(db::Session& s, webutil::ResponseWriter& w,
                                    webutil::Request& r) {
  lib::Result<networkPeer> np = formGetPeer(r.form);
  if (!np.ok()) return np.error();
  return render("/network/peer-new-api-key.html", w, peerPage(s, np->network, np->peer));
}

lib::Error App::_adminPeerNewAPIKeySubmit(db::Session&, webutil::ResponseWriter& w,
                                          webutil::Request& r) {
  lib::Result<networkPeer> np = formGetPeer(r.form);
  if (!np.ok()) return np.error();
  // Every node request looks its key up afresh, so the old key is refused from now on. The
  // peer's page shows the new one, as it shows a new peer's.
  if (lib::Error err = api->Peer_NewAPIKey(np->peer)) return err;
  lib::Logf("New API key for peer {} ({}) of network {}", np->peer.Name, np->peer.PeerIP,
            np->network.Name);
  redirect(w, r, "/admin/peer/view/?NetworkID=%d&PeerIP=%d", {np->peer.NetworkID, np->peer.PeerIP});
  return {};
}

// --- Password

lib::Error App::_adminPasswordEdit(db::Session& s, webutil::ResponseWriter& w, webutil::Request&) {
  return render("/admin-password-edit.html", w, sessionPage(s));
}

lib::Error App::_adminPasswordSubmit(db::Session&, webutil::ResponseWriter& w,
                                     webutil::Request& r) {
  db::Config conf;
  try {
    conf = api->Config_Get();
  } catch (const lib::Panic& p) {
    return p.error();  // nothing is written without the stored hash to check against
  }
  std::string current, next, repeated;
  if (lib::Error err = webutil::FormScanner(r.form)
                           .Scan("CurrentPassword", current)
                           .Scan("NewPassword", next)
                           .Scan("NewPassword2", repeated)
                           .Error()) {
    return err;
  }
  if (next.size() < passwordMin) return ErrPasswordTooShort;
  if (next != repeated) return ErrPasswordMismatch;
  // The current password is guessed no faster here than at sign-in.
  guessThrottle::check guess(guesses, clientKey(r.remoteAddr));
  if (!guess.ok()) {
    webutil::PlainError(w, tooManyWrongPasswords, 429);
    return {};
  }
  lib::Result<std::vector<std::uint8_t>> hash = std::vector<std::uint8_t>{};
  {
    passwordGate::slot slot(passwords);
    if (!slot.ok()) {
      webutil::PlainError(w, tooManySignIns, 429);
      return {};
    }
    lib::Error err = api::CheckPassword(conf.Password, current);
    guess.Done(outcomeOf(err));
    if (err) return err;
    hash = api::HashPassword(next);
  }
  if (!hash.ok()) return hash.error();
  conf.Password = std::move(*hash);
  if (lib::Error err = api->Config_Update(conf)) return err;
  redirect(w, r, "/admin/network/list/");
  return {};
}

}  // namespace hub

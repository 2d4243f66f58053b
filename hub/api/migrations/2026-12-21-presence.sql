-- What the hub last knew of each peer's node: its last request, its version, its last
-- registration and the latest registration that replaced the keys of a node still online. The
-- hub keeps these in memory and saves them every few minutes and at shutdown, so that they
-- survive a restart. A row goes with its peer.
CREATE TABLE presence(
  NetworkID INTEGER NOT NULL,
  PeerIP INTEGER NOT NULL,
  LastSeenAt INTEGER NOT NULL,
  SeenFrom TEXT NOT NULL,
  NodeVersion TEXT NOT NULL,
  RegisteredAt INTEGER NOT NULL,
  RegisteredFrom TEXT NOT NULL,
  ReplacedAt INTEGER NOT NULL,
  ReplacedFrom TEXT NOT NULL,
  ReplacedBy TEXT NOT NULL,
  PRIMARY KEY(NetworkID, PeerIP)
) WITHOUT ROWID;

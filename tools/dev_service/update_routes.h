#pragma once
// The update feed and a signed stand-in installer, with the faults the
// client's updater must refuse. Signed with a key made when the service
// starts; its public half is served for tests and local runs.
//   GET /appcast-windows.xml?version=V&fault=F  the feed (no item without version)
//   GET /appcast-windows.xml.sig?version=V&fault=F  base64 Ed25519 signature of that feed
//   GET /updates/norvo-installer.run            the installer (a shell script)
//   GET /updates/redirect?to=other-origin|http  a redirect to the installer elsewhere
//   GET /dev/updates/public-key                 base64 of the raw Ed25519 public key
//   GET /dev/updates/downloads                  what each installer request carried (JSON)
// Faults: size, huge, longer, signature, unsigned, download, other-origin, http,
// insecure, malformed, dtd, oversize; of the feed's signature: unsigned-feed
// (none), downgrade (the signature of the same feed for version 1.0.0: an
// older feed relabelled with a higher version).

#include <QtGlobal>

class QHttpServer;

void registerUpdateRoutes(QHttpServer& server, quint16 port);

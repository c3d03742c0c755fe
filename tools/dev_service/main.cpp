// norvo-dev-service --port N --data-dir DIR
// Prints its address ("http://127.0.0.1:PORT") as the first line of stdout.
// Exits with 3, saying which process holds it, when another service already
// runs on the same data folder.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <csignal>
#include <cstdio>

#include "data_folder_lock.h"
#include "dev_service.h"

int main(int argc, char** argv) {
  // A test or a terminal that stops reading its log, a client that went
  // away: such writes fail where they are made, the service goes on.
  std::signal(SIGPIPE, SIG_IGN);
  // The application object comes before the parser so that process() can read its arguments.
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("norvo-dev-service"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Local stand-in for the norvo backend, listening on 127.0.0.1.\n"
      "Prints its address (http://127.0.0.1:PORT) as the first line of its output.\n"
      "One service per data folder: a second one on a folder in use exits with 3.\n"
      "Accounts and issued tokens are kept in DIR/accounts.json between runs (see --forgetful);\n"
      "live audio sessions in DIR/audio_stream/<id>.journal, so a recording goes on across restarts.\n"
      "Fault injection for the live audio websocket: the --ws-* options below, or at run time\n"
      "GET/POST /dev/audio-stream/faults (JSON). POST /dev/auth/end-access-tokens ends every access token\n"
      "issued so far and keeps their refresh tokens.\n"
      "Update feed: GET /appcast-windows.xml?version=V&fault=F, its signature at the same address + .sig;\n"
      "feed and installer signed with a key made at start (GET /dev/updates/public-key); faults: size, huge,\n"
      "longer, signature, unsigned, download, other-origin, http, insecure, malformed, dtd, oversize,\n"
      "unsigned-feed, downgrade.\n"
      "Seeded answers: --meeting-title-bytes N gives every meeting of /meetings/upcoming a title of N bytes."));
  parser.addHelpOption();
  // The default "0" lets the system choose; the real port is known only after Start, so the
  // address is printed at the end.
  QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port to listen on; 0 picks a free one."),
                                QStringLiteral("N"), QStringLiteral("0"));
  QCommandLineOption dataDirOption(QStringLiteral("data-dir"),
                                   QStringLiteral("Folder where the service stores what it receives (required)."),
                                   QStringLiteral("DIR"));
  QCommandLineOption tokenSecondsOption(QStringLiteral("access-token-seconds"),
                                        QStringLiteral("Lifetime of access tokens (default 3600)."),
                                        QStringLiteral("S"), QStringLiteral("3600"));
  QCommandLineOption acceptTokenOption(QStringLiteral("accept-token"),
                                       QStringLiteral("Treat TOKEN as an access token of dev@norvo.local from the "
                                                      "start; it expires like any other."),
                                       QStringLiteral("TOKEN"));
  QCommandLineOption forgetfulOption(
      QStringLiteral("forgetful"),
      QStringLiteral("Start without the accounts and tokens kept in the data folder (DIR/accounts.json): "
                     "tokens issued by an earlier run are refused. What this run issues is kept."));
  QCommandLineOption meetingTitleOption(
      QStringLiteral("meeting-title-bytes"),
      QStringLiteral("Answer every meeting of /meetings/upcoming with a title of N bytes (one- to four-byte "
                     "characters; e.g. 2097152 for 2 MB), to try how a client meets over-long titles. 0: the "
                     "usual titles."),
      QStringLiteral("N"), QStringLiteral("0"));
  // Options are added in this order, which is also their order in the help text.
  parser.addOption(portOption);
  parser.addOption(meetingTitleOption);
  parser.addOption(forgetfulOption);
  parser.addOption(dataDirOption);
  parser.addOption(tokenSecondsOption);
  parser.addOption(acceptTokenOption);
  // The websocket's fault options join the same parser before process(), so process() accepts them
  // and ApplyOptions can read them later.
  norvo::dev::AudioStreamService::addOptions(parser);
  // process() ends the program itself on unknown options or on --help.
  parser.process(app);

  bool portOk = false;
  const uint port = parser.value(portOption).toUInt(&portOk);
  // toUInt accepts values above 65535, so the range is checked here; this and every unusable value
  // below exit with 2.
  if (!portOk || port > 65535) {
    std::fprintf(stderr, "norvo-dev-service: invalid --port %s\n", qUtf8Printable(parser.value(portOption)));
    return 2;
  }
  // The data folder has no default, and everything the service keeps goes there.
  if (parser.value(dataDirOption).isEmpty()) {
    std::fprintf(stderr, "norvo-dev-service: --data-dir DIR is required\n");
    return 2;
  }

  bool secondsOk = false;
  const qint64 tokenSeconds = parser.value(tokenSecondsOption).toLongLong(&secondsOk);
  // A lifetime of 0 or less is refused; 1 is the shortest.
  if (!secondsOk || tokenSeconds < 1) {
    std::fprintf(stderr, "norvo-dev-service: invalid --access-token-seconds %s\n",
                 qUtf8Printable(parser.value(tokenSecondsOption)));
    return 2;
  }

  bool titleBytesOk = false;
  const qint64 meetingTitleBytes = parser.value(meetingTitleOption).toLongLong(&titleBytesOk);
  // The upper bound is 64 << 20 = 67108864 bytes.
  if (!titleBytesOk || meetingTitleBytes < 0 || meetingTitleBytes > (qint64(64) << 20)) {
    std::fprintf(stderr, "norvo-dev-service: invalid --meeting-title-bytes %s (0 to 64 MB)\n",
                 qUtf8Printable(parser.value(meetingTitleOption)));
    return 2;
  }

  // Taken before anything in the folder is read: a second service must not
  // load (let alone write) the journals and accounts the first one keeps.
  norvo::dev::DataFolderLock folderLock;
  QString lockError;
  // The lock lives in `folderLock` until main returns, so it is held through the event loop.
  // Another holder gives exit 3; a lock that cannot be made at all gives 1.
  switch (folderLock.acquire(parser.value(dataDirOption), &lockError)) {
    case norvo::dev::DataFolderLock::Result::locked: break;
    case norvo::dev::DataFolderLock::Result::inUse:
      std::fprintf(stderr, "norvo-dev-service: %s\n", qUtf8Printable(lockError));
      return 3;
    case norvo::dev::DataFolderLock::Result::failed:
      std::fprintf(stderr, "norvo-dev-service: %s\n", qUtf8Printable(lockError));
      return 1;
  }

  // The constructor already reads the folder (accounts, session journals), which is why the lock
  // comes first; the fields follow DevServiceOptions in order.
  norvo::dev::DevService service({static_cast<quint16>(port), parser.value(dataDirOption), tokenSeconds,
                                  parser.value(acceptTokenOption), parser.isSet(forgetfulOption), meetingTitleBytes});
  QString error;
  // Fault settings are applied before the service listens, so no connection sees it without them;
  // an unusable value exits with 2.
  if (!service.ApplyOptions(parser, &error)) {
    std::fprintf(stderr, "norvo-dev-service: %s\n", qUtf8Printable(error));
    return 2;
  }
  // Binding happens here; failing to create the folder or to listen exits with 1.
  if (!service.Start(&error)) {
    std::fprintf(stderr, "norvo-dev-service: %s\n", qUtf8Printable(error));
    return 1;
  }
  // The address reaches stdout only once listening has succeeded, so a reader of the first line
  // can connect at once; the flush matters because stdout into a pipe is block-buffered.
  std::printf("%s\n", qUtf8Printable(service.Address()));
  std::fflush(stdout);
  // The event loop's return value becomes the exit code.
  return QCoreApplication::exec();
}

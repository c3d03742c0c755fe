/*
 * Exercises the SQLite-backed record boxes behind the upload queue, session metadata, voice note
 * and session duration storages. The fixture points the application data directory into a fresh
 * temporary folder and resets BoxStore before and after every test, so each test starts with no
 * open boxes and no files. Tests call the storages' static tasks through runTask, then close and
 * reopen the boxes to see what reached disk. Some read or damage the database files directly with
 * sqlite3 or plain file writes. The crash tests start a separate writer helper in the same data
 * directory, kill it or let it exit, and then load what it left behind.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <functional>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <mutex>
#include <set>
#include <thread>

#include "core/recording/acked_through_store.h"
#include "core/recording/recording_prefs.h"
#include "data/datasource/local/box_store.h"
#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "support/logging.h"
#include "test_support.h"

namespace norvo {
namespace {

using testing::runTask;

// Shared setup for every test, plus small builders that make chunk and session records with
// predictable ids and timestamps.
class BoxStoreTest : public ::testing::Test {
 protected:
  // On Linux, Qt derives AppDataLocation from XDG_DATA_HOME and the application name, so both are
  // set before any box opens and every box file lands inside tmp_. The legacy documents directory
  // is where upload queue initialization looks for an old queue file. resetForTesting runs last,
  // so no box state from an earlier test remains.
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    QCoreApplication::setApplicationName(QStringLiteral("norvo-persistence-test"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp_.filePath("data")));
    docs_ = tmp_.filePath("Documents");
    QDir().mkpath(docs_);
    UploadQueueStorage::setLegacyDocumentsDir(docs_);
    BoxStore::resetForTesting();
  }
  // Resets again, so a test that fails with boxes still open does not leak them into the next
  // test.
  void TearDown() override { BoxStore::resetForTesting(); }

  // The upload queue goes first: the not-initialized test below shows the other storages cannot
  // initialize without the store home it sets.
  void initAll() {
    runTask(UploadQueueStorage::initialize());
    runTask(SessionMetadataStorage::initialize());
    runTask(VoiceNoteDataStorage::initialize());
    runTask(SessionDurationStorage::initialize());
  }
  // closeAll drops every open box together with its in-memory record objects. initAll then reloads
  // from the files, so anything seen afterwards came from disk.
  void reopen() {
    BoxStore::closeAll();
    initAll();
  }
  // Directory that holds every box file once initAll has run; tests build box paths from it with
  // BoxStore::boxFileName.
  QString supportDir() const { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }
  // The id is the session plus a fixed base millisecond value plus n, and createdAt uses the same
  // value. So ids are distinct per (session, n), and within a session they sort by n. For example,
  // chunk("s1", 2) has id "s1_1700000000002".
  static std::shared_ptr<ChunkMetadata> chunk(const std::string& session, int n) {
    const std::string id = session + "_" + std::to_string(1'700'000'000'000 + n);
    return std::make_shared<ChunkMetadata>(id, session, "/d/audio_raw/" + session + "/" + id + ".raw", 16000,
                                           QDateTime::fromMSecsSinceEpoch(1'700'000'000'000 + n));
  }
  // Only the id, creation time and the two flags vary. endSent and acked are the flags that
  // getActiveSession and getPendingSessions select on.
  static std::shared_ptr<SessionMetadata> session(const std::string& id, qint64 createdMs, bool endSent,
                                                  bool acked) {
    return std::make_shared<SessionMetadata>(id, "Voice note", QDateTime::fromMSecsSinceEpoch(createdMs), 0,
                                             endSent, acked, 1);
  }
  // Sorted, so comparisons do not depend on the order in which a storage returns sessions.
  static std::vector<std::string> ids(const std::vector<std::shared_ptr<SessionMetadata>>& list) {
    std::vector<std::string> out;
    for (auto& s : list) out.push_back(s->sessionId);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Deleted with all its contents when the fixture is destroyed, taking every box file of the test
  // with it.
  QTemporaryDir tmp_;
  QString docs_;
};

TEST_F(BoxStoreTest, RecordsSurviveCloseAndReopenAndOneObjectServesEveryHolder) {
  initAll();
  auto c = chunk("s1", 1);
  runTask(UploadQueueStorage::addChunk(c));
  runTask(UploadQueueStorage::addChunk(chunk("s1", 2)));
  runTask(UploadQueueStorage::addChunk(chunk("s2", 1)));
  runTask(SessionMetadataStorage::saveSession(session("s1", 1000, false, false)));

  // The queue's object and the box's object are one.
  EXPECT_EQ(UploadQueueStorage::getChunksForSession("s1").front(), c);
  // Changing the shared object and calling save writes it back through the box that owns it. save
  // returns true only while that box is open and holds the record.
  c->status = ChunkStatus::uploading;
  EXPECT_TRUE(c->save());
  // The storage updates the box's object, and c shows the change: both names refer to one object.
  runTask(UploadQueueStorage::updateChunkRetryCount(c->chunkId, 3));
  EXPECT_EQ(c->retryCount, 3);
  runTask(SessionMetadataStorage::incrementTotalChunks("s1"));
  runTask(SessionMetadataStorage::incrementChunksStoredCount("s1"));
  runTask(SessionMetadataStorage::updateElapsedSeconds("s1", 42));

  reopen();
  const auto chunks = UploadQueueStorage::getChunksForSession("s1");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks.front()->chunkId, c->chunkId);
  EXPECT_EQ(chunks.front()->status, ChunkStatus::uploading);
  EXPECT_EQ(chunks.front()->retryCount, 3);
  EXPECT_EQ(chunks.front()->createdAt, c->createdAt);
  EXPECT_NE(chunks.front(), c);  // the old object belonged to the closed box
  // c belonged to the box that closeAll discarded, so its save no longer writes anything and
  // reports false.
  EXPECT_FALSE(c->save());
  auto s = SessionMetadataStorage::getSession("s1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->totalChunks, 1);
  EXPECT_EQ(s->chunksStoredCount, 1);
  EXPECT_TRUE(s->endTime.isValid());
  EXPECT_EQ(s->elapsedSeconds, 42);
  // While a box stays open, repeated lookups of one key return the same object.
  EXPECT_EQ(SessionMetadataStorage::getSession("s1"), s);
}

TEST_F(BoxStoreTest, ADeletedRecordIsNotBroughtBackBySave) {
  initAll();
  auto c = chunk("s1", 1);
  runTask(UploadQueueStorage::addChunk(c));
  auto s = session("s1", 1000, false, false);
  runTask(SessionMetadataStorage::saveSession(s));
  runTask(UploadQueueStorage::removeChunk(c->chunkId));
  runTask(SessionMetadataStorage::removeSession("s1"));

  // Saving an object whose key was removed returns false and does not recreate the record.
  c->status = ChunkStatus::uploaded;
  EXPECT_FALSE(c->save());
  s->endEventSent = true;
  EXPECT_FALSE(s->save());
  // Updates aimed at keys that no longer exist must neither throw nor write a log line.
  LogCapture log;
  runTask(UploadQueueStorage::updateChunkStatus(c->chunkId, ChunkStatus::failed));
  runTask(SessionMetadataStorage::markEndEventSent("s1"));
  EXPECT_TRUE(log.lines().empty());  // absent keys: nothing done, nothing logged
  // The reopen shows that the removals, and not the refused saves, are what reached disk.
  reopen();
  EXPECT_TRUE(UploadQueueStorage::getAllChunks().empty());
  EXPECT_EQ(SessionMetadataStorage::getSession("s1"), nullptr);
}

TEST_F(BoxStoreTest, ActiveAndPendingSessionQueries) {
  initAll();
  struct Case {
    const char* id;
    qint64 created;
    bool endSent, acked;
  };
  const std::vector<Case> rows = {{"older-active", 1000, false, false}, {"newer-active", 5000, false, false},
                                  {"pending-a", 9000, true, false},    {"pending-b", 2000, true, false},
                                  {"acked", 9500, true, true}};
  for (const auto& r : rows) runTask(SessionMetadataStorage::saveSession(session(r.id, r.created, r.endSent, r.acked)));
  // Active means end not sent. Of the two active rows, newer-active (created 5000) beats
  // older-active (1000), so the newest creation time wins. Pending means end sent but not acked,
  // which leaves out "acked".
  ASSERT_TRUE(SessionMetadataStorage::getActiveSession());
  EXPECT_EQ(SessionMetadataStorage::getActiveSession()->sessionId, "newer-active");
  EXPECT_EQ(ids(SessionMetadataStorage::getPendingSessions()), (std::vector<std::string>{"pending-a", "pending-b"}));

  // Once both active sessions have their end sent, neither is active, and both move into the
  // pending set.
  runTask(SessionMetadataStorage::markEndEventSent("older-active"));
  runTask(SessionMetadataStorage::markEndEventSent("newer-active"));
  EXPECT_EQ(SessionMetadataStorage::getActiveSession(), nullptr);
  // The ack takes pending-a out of the pending set, which leaves the two former active sessions
  // and pending-b.
  runTask(SessionMetadataStorage::markEndEventAckReceived("pending-a"));
  EXPECT_EQ(ids(SessionMetadataStorage::getPendingSessions()),
            (std::vector<std::string>{"newer-active", "older-active", "pending-b"}));

  LogCapture log;
  // A session with no chunks still produces the removal log line, with a count of zero.
  runTask(UploadQueueStorage::removeChunksForSession("nochunks"));
  EXPECT_TRUE(log.contains("🗑️ Removed 0 chunks for session nochunks"));
}

TEST_F(BoxStoreTest, EveryOperationBeforeInitializeReportsNotInitialized) {
  // The reason text each storage appends to its operation-specific error line when it is used
  // uninitialized.
  const std::string q = "Upload queue storage not initialized. Call initialize() first.";
  const std::string m = "Session metadata storage not initialized. Call initialize() first.";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string line;
    // Only the two write-a-record operations throw to the caller. Every other operation logs and
    // then returns, giving an empty or null result for reads.
    bool rethrows;
  };
  const std::vector<Case> cases = {
      {"addChunk", [] { runTask(UploadQueueStorage::addChunk(chunk("s", 1))); }, "❌ Error saving chunk to queue: " + q, true},
      {"updateChunkStatus", [] { runTask(UploadQueueStorage::updateChunkStatus("x", ChunkStatus::uploaded)); },
       "❌ Error updating chunk status: " + q, false},
      {"updateChunkRetryCount", [] { runTask(UploadQueueStorage::updateChunkRetryCount("x", 1)); },
       "❌ Error updating chunk retry count: " + q, false},
      {"removeChunk", [] { runTask(UploadQueueStorage::removeChunk("x")); }, "❌ Error removing chunk from queue: " + q, false},
      {"removeChunksForSession", [] { runTask(UploadQueueStorage::removeChunksForSession("s")); },
       "❌ Error removing chunks for session: " + q, false},
      {"getAllChunks", [] { EXPECT_TRUE(UploadQueueStorage::getAllChunks().empty()); },
       "❌ Error getting chunks from queue: " + q, false},
      {"getChunksForSession", [] { EXPECT_TRUE(UploadQueueStorage::getChunksForSession("s").empty()); },
       "❌ Error getting chunks for session: " + q, false},
      {"queue clearAll", [] { runTask(UploadQueueStorage::clearAll()); }, "❌ Error clearing queue: " + q, false},
      {"saveSession", [] { runTask(SessionMetadataStorage::saveSession(session("s", 1, false, false))); },
       "❌ Error saving session metadata: " + m, true},
      {"getSession", [] { EXPECT_EQ(SessionMetadataStorage::getSession("s"), nullptr); },
       "❌ Error getting session metadata: " + m, false},
      {"getActiveSession", [] { EXPECT_EQ(SessionMetadataStorage::getActiveSession(), nullptr); },
       "❌ Error getting active session: " + m, false},
      {"getPendingSessions", [] { EXPECT_TRUE(SessionMetadataStorage::getPendingSessions().empty()); },
       "❌ Error getting pending sessions: " + m, false},
      {"incrementTotalChunks", [] { runTask(SessionMetadataStorage::incrementTotalChunks("s")); },
       "❌ Error incrementing total chunks: " + m, false},
      {"incrementChunksStoredCount", [] { runTask(SessionMetadataStorage::incrementChunksStoredCount("s")); },
       "❌ Error incrementing chunks stored count: " + m, false},
      {"updateChunksStoredCount", [] { runTask(SessionMetadataStorage::updateChunksStoredCount("s", 2)); },
       "❌ Error updating chunks stored count: " + m, false},
      {"updateElapsedSeconds", [] { runTask(SessionMetadataStorage::updateElapsedSeconds("s", 2)); },
       "❌ Error updating elapsedSeconds: " + m, false},
      {"updateEndTime", [] { runTask(SessionMetadataStorage::updateEndTime("s", QDateTime::currentDateTime())); },
       "❌ Error updating endTime: " + m, false},
      {"markEndEventSent", [] { runTask(SessionMetadataStorage::markEndEventSent("s")); },
       "❌ Error marking END event sent: " + m, false},
      {"markEndEventAckReceived", [] { runTask(SessionMetadataStorage::markEndEventAckReceived("s")); },
       "❌ Error marking END event ACK received: " + m, false},
      {"removeSession", [] { runTask(SessionMetadataStorage::removeSession("s")); },
       "❌ Error removing session metadata: " + m, false},
      {"session clearAll", [] { runTask(SessionMetadataStorage::clearAll()); }, "❌ Error clearing session metadata: " + m,
       false},
      {"voice note clearAll", [] { runTask(VoiceNoteDataStorage::clearAll()); },
       "❌ Error clearing voice note data: Voice note data storage not initialized. Call initialize() first.", false},
      {"durations clearAll", [] { runTask(SessionDurationStorage::clearAll()); },
       "❌ Error clearing session durations: Session duration storage not initialized. Call initialize() first.",
       false},
  };
  // Once initialised and then closed, the stores are unusable again.
  for (bool afterClose : {false, true}) {
    // The comma expression runs reopen and then closeAll, so the second pass hits stores that were
    // initialized and then closed.
    if (afterClose) reopen(), BoxStore::closeAll();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (afterClose ? " after close" : ""));
      LogCapture log;
      if (c.rethrows)
        EXPECT_ANY_THROW(c.call());
      else
        EXPECT_NO_THROW(c.call());
      // Each failing call must produce exactly its one error line and nothing more.
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
  }
  // The other boxes need the store home that the upload queue sets.
  LogCapture log;
  // After the reset no store home is set, because the upload queue has not initialized, so session
  // metadata initialization must throw and log.
  BoxStore::resetForTesting();
  EXPECT_ANY_THROW(runTask(SessionMetadataStorage::initialize()));
  EXPECT_TRUE(log.contains("❌ Error initializing session metadata storage: "));
}

TEST_F(BoxStoreTest, LegacyQueueFileIsCopiedOnceAndOnlyWhenComplete) {
  // A queue written by an earlier version into the documents folder.
  {
    // Builds an old-style queue file with two records directly in the documents folder, using
    // BoxStore with its home set there. The reset then forgets this box, so initAll starts fresh.
    BoxStore::setHome(docs_);
    BoxStore::registerAdapter(kChunkMetadataTypeId);
    auto box = BoxStore::openRecordBox<ChunkMetadata, ChunkMetadataAdapter>("upload_queue");
    box->put("old_1", chunk("old", 1));
    box->put("old_2", chunk("old", 2));
    BoxStore::resetForTesting();
  }
  // Where the copied queue is expected to end up, inside the support directory.
  const QString target = supportDir() + "/" + BoxStore::boxFileName("upload_queue");
  // Leftovers of a copy cut short by a crash never become the store.
  QDir().mkpath(supportDir());
  // A 26-byte file that begins like an SQLite header but is cut off. It imitates a copy that was
  // interrupted before it could be renamed into place.
  QFile partial(target + ".copying");
  ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
  partial.write("SQLite format 3\0 cut short", 26);
  partial.close();

  // The copy brings over both legacy records, leaves the legacy file where it was, and removes the
  // stale .copying leftover.
  initAll();
  EXPECT_EQ(UploadQueueStorage::getAllChunks().size(), 2u);
  EXPECT_TRUE(QFile::exists(docs_ + "/" + BoxStore::boxFileName("upload_queue")));
  EXPECT_FALSE(QFile::exists(target + ".copying"));

  // Later starts do not copy again, even when the old file changed.
  runTask(UploadQueueStorage::removeChunk("old_1"));
  reopen();
  EXPECT_EQ(UploadQueueStorage::getAllChunks().size(), 1u);

  // A legacy file that is no box is not copied; the store starts empty.
  BoxStore::resetForTesting();
  QFile::remove(target);
  QFile junk(docs_ + "/" + BoxStore::boxFileName("upload_queue"));
  QFile::remove(junk.fileName());
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a database at all, just bytes that fill a page or so");
  junk.close();
  initAll();
  EXPECT_TRUE(UploadQueueStorage::getAllChunks().empty());
}

TEST_F(BoxStoreTest, UnreadableBodyIsSetAsideAndTheRestLoads) {
  initAll();
  runTask(SessionMetadataStorage::saveSession(session("good", 1000, true, false)));
  BoxStore::closeAll();
  const QByteArray path = QFile::encodeName(supportDir() + "/" + BoxStore::boxFileName("session_metadata"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.constData(), &db), SQLITE_OK);
  // Writes a row straight into the records table whose body the record adapter cannot decode,
  // under the key "broken".
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO records VALUES('broken', 1, x'0a00')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  LogCapture log;
  initAll();
  // The load logs the bad key, moves it aside, and still serves the readable record "good".
  EXPECT_TRUE(log.contains("record broken could not be read and was set aside"));
  EXPECT_EQ(ids(SessionMetadataStorage::getPendingSessions()), std::vector<std::string>{"good"});
  // Kept aside, not lost, and not met again at the next open.
  BoxStore::closeAll();
  // The set_aside table keeps the unreadable row, so it is preserved but no longer loaded as a
  // record.
  ASSERT_EQ(sqlite3_open(path.constData(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM set_aside WHERE key='broken'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
  log.clear();
  // Opening again finds nothing new to set aside, because the row has already left the records
  // table.
  initAll();
  EXPECT_FALSE(log.contains("set aside"));
}

// What an open box's connection runs with: a weaker journal or sync setting
// would lose acknowledged records at a power cut.
TEST_F(BoxStoreTest, AnOpenBoxRunsWithAJournalAndFullSync) {
  initAll();
  auto box = BoxStore::openTextBox("probe");
  ASSERT_TRUE(box);
  const QByteArray path = QFile::encodeName(supportDir() + "/" + BoxStore::boxFileName("probe"));
  // The journal mode is the file's; read it from a second connection.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.constData(), &db), SQLITE_OK);
  // Returns the first column of the first row as text, or an empty string when the statement
  // yields no row.
  auto pragma = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    std::string value = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    return value;
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  sqlite3_close(db);
  // The sync level is per connection: the box's own one must say FULL (2).
  EXPECT_EQ(box->pragmaForTesting("synchronous"), "2");
  // The box's own connection also reports WAL, which agrees with the file-level setting read
  // above.
  EXPECT_EQ(box->pragmaForTesting("journal_mode"), "wal");
}

TEST_F(BoxStoreTest, ADamagedDatabaseIsMovedAsideAndTheBoxStartsEmpty) {
  initAll();
  // The session record lives in a different box file. It is used to check that damage to the queue
  // file stays local to that box.
  runTask(UploadQueueStorage::addChunk(chunk("s1", 1)));
  runTask(SessionMetadataStorage::saveSession(session("kept-elsewhere", 1000, true, false)));
  BoxStore::closeAll();
  const QString db = supportDir() + "/" + BoxStore::boxFileName("upload_queue");
  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  // Two kinds of damage. The first replaces the whole file with 4096 fixed, non-database bytes and
  // leaves a stale -wal beside it. The second keeps the first page, with its valid header, and
  // stamps 16 bytes at the start of every later 4096-byte offset.
  const std::vector<Damage> damages = {
      {"random bytes",
       [&] {
         QFile f(db);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
         QByteArray noise(4096, '\0');
         for (int i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
         f.write(noise);
         QFile wal(db + "-wal");
         ASSERT_TRUE(wal.open(QIODevice::WriteOnly));
         wal.write("stale journal");
       }},
      {"damaged pages behind a valid header",
       [&] {
         QFile f(db);
         ASSERT_TRUE(f.open(QIODevice::ReadWrite));
         // Stamping needs at least two pages; the 40 chunks written in each round are there to
         // grow the file past that size.
         ASSERT_GE(f.size(), 8192);
         for (qint64 page = 4096; page < f.size(); page += 4096) {
           f.seek(page);
           f.write(QByteArray(16, '\x5a'));
         }
       }},
  };
  // Each round closes everything and rebuilds a working queue box before damaging it again. The
  // second round therefore damages a new file made after the first round's file was moved aside.
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    BoxStore::closeAll();
    runTask(UploadQueueStorage::initialize());
    for (int n = 1; n <= 40; ++n) runTask(UploadQueueStorage::addChunk(chunk("s1", n)));
    BoxStore::closeAll();
    damage.apply();
    LogCapture log;
    // Damage must not make initialization fail. The box is moved aside to .corrupt and restarts
    // empty.
    ASSERT_NO_THROW(initAll());
    EXPECT_TRUE(log.contains("🚨 Box upload_queue: the database is damaged"));
    EXPECT_TRUE(UploadQueueStorage::getAllChunks().empty());
    EXPECT_TRUE(QFile::exists(db + ".corrupt"));
    // The other boxes keep their records, and the new box works.
    EXPECT_EQ(ids(SessionMetadataStorage::getPendingSessions()), std::vector<std::string>{"kept-elsewhere"});
    // A record added to the new box survives a reopen, which shows the replacement file is usable.
    runTask(UploadQueueStorage::addChunk(chunk("s2", 1)));
    reopen();
    EXPECT_EQ(UploadQueueStorage::getAllChunks().size(), 1u);
  }
  EXPECT_TRUE(QFile::exists(db + ".corrupt"));
}

// A box whose database (or its journal, or its lock) was replaced by a
// symbolic link is not opened: nothing is written where the link points,
// and the refusal says why.
TEST_F(BoxStoreTest, ABoxWhoseFilesAreLinksIsNotOpenedAndTheTargetsStayUntouched) {
  initAll();
  runTask(UploadQueueStorage::addChunk(chunk("s1", 1)));
  BoxStore::closeAll();
  const QString db = supportDir() + "/" + BoxStore::boxFileName("upload_queue");
  const QString victim = tmp_.filePath("victim.db");
  // Tries the three files a box uses in turn: the database itself, its -wal journal and its .lock
  // file.
  for (const char* part : {"", "-wal", ".lock"}) {
    SCOPED_TRACE(part);
    const QString linked = db + QLatin1String(part);
    QFile::remove(victim);
    // For the database, the real file becomes the link target, so following the link would reach
    // actual records. For the other parts the target is a small marker file.
    if (*part == '\0') {
      ASSERT_TRUE(QFile::rename(db, victim));  // the user's real box, now behind the link
    } else {
      QFile f(victim);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("not yours");
    }
    QFile::remove(linked);
    ASSERT_TRUE(QFile::link(victim, linked));
    // Snapshot of the target's bytes, compared after the refused open to prove the target was not
    // written.
    QFile before(victim);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray bytes = before.readAll();

    LogCapture log;
    // initialize must throw BoxError naming the link. Reaching ADD_FAILURE means the box was
    // opened through the link.
    try {
      runTask(UploadQueueStorage::initialize());
      ADD_FAILURE() << "a linked box was opened";
    } catch (const BoxError& e) {
      EXPECT_NE(std::string(e.what()).find("is a symbolic link"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(log.contains("🚨 Box upload_queue: upload_queue.db" + std::string(part) + " is a symbolic link"));
    QFile after(victim);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), bytes);
    EXPECT_FALSE(QFile::exists(victim + "-wal")) << "nothing was written beside the target either";

    // Put right, the box opens with its records.
    QFile::remove(linked);
    if (*part == '\0') {
      ASSERT_TRUE(QFile::rename(victim, db));
    }
    BoxStore::closeAll();
    runTask(UploadQueueStorage::initialize());
    EXPECT_EQ(UploadQueueStorage::getAllChunks().size(), 1u);
    BoxStore::closeAll();
  }
}

TEST_F(BoxStoreTest, ASecondProcessCannotOpenALockedBox) {
  initAll();
  BoxStore::closeAll();
  // Another process holding the lock (a separate open file description
  // behaves like one).
  const QByteArray lockPath = QFile::encodeName(supportDir() + "/" + BoxStore::boxFileName("upload_queue") + ".lock");
  // The lock file already exists from the earlier initAll. flock on this separate descriptor
  // conflicts with the box's own lock attempt even inside one process.
  const int fd = ::open(lockPath.constData(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  LogCapture log;
  // The conflict makes initialize throw, and the log names the box and the other holder.
  EXPECT_ANY_THROW(runTask(UploadQueueStorage::initialize()));
  EXPECT_TRUE(log.contains("❌ Error initializing upload queue storage: box upload_queue is in use by another process"));
  ::close(fd);
  // Once the descriptor is closed the lock is free, and initialize succeeds.
  EXPECT_NO_THROW(runTask(UploadQueueStorage::initialize()));
}

TEST_F(BoxStoreTest, ATurnsWritesReachTheDiskOffTheGuiThreadInOneTransactionPerBox) {
  initAll();
  auto c = chunk("s1", 1);
  runTask(UploadQueueStorage::addChunk(c));
  runTask(SessionMetadataStorage::saveSession(session("s1", 1'700'000'000'000, false, false)));

  struct Commit {
    std::string box;
    std::thread::id thread;
  };
  std::mutex m;
  std::vector<Commit> commits;
  // The hook runs just before each commit and records which box committed and on which thread. The
  // mutex is needed because commits happen on other threads.
  BoxBase::setBeforeCommitForTesting([&](const std::string& box) {
    std::lock_guard lock(m);
    commits.push_back({box, std::this_thread::get_id()});
  });
  // What the recorder does for one held chunk file, and a status change on
  // top: all in one turn of the event loop.
  UploadQueueStorage::stageAckedThrough("s1", 1'700'000'000'001);
  runTask(UploadQueueStorage::updateChunkStatus(c->chunkId, ChunkStatus::uploading));
  runTask(UploadQueueStorage::updateChunkRetryCount(c->chunkId, 3));
  runTask(SessionMetadataStorage::incrementChunksStoredCount("s1"));
  runTask(SessionMetadataStorage::updateElapsedSeconds("s1", 7));
  // Memory has it at once; the disk only after the turn.
  EXPECT_EQ(UploadQueueStorage::getChunksForSession("s1")[0]->retryCount, 3);
  EXPECT_EQ(UploadQueueStorage::ackedThrough("s1"), 1'700'000'000'001);
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(commits.empty());
  }
  // Waiting for each storage's committed task ensures that the turn's pending writes have reached
  // disk before the commits are examined.
  runTask(UploadQueueStorage::committed());
  runTask(SessionMetadataStorage::committed());
  BoxBase::setBeforeCommitForTesting(nullptr);
  std::multiset<std::string> boxes;
  for (const auto& commit : commits) {
    boxes.insert(commit.box);
    // Every commit ran off the test thread, which is the thread that issued the writes.
    EXPECT_NE(commit.thread, std::this_thread::get_id()) << commit.box;
  }
  // Exactly one commit per box. The mark, the status change and the retry count all shared one
  // upload_queue transaction, and both session updates shared one session_metadata transaction.
  EXPECT_EQ(boxes, (std::multiset<std::string>{"session_metadata", "upload_queue"}));

  reopen();
  auto stored = UploadQueueStorage::getChunksForSession("s1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->status, ChunkStatus::uploading);
  EXPECT_EQ(stored[0]->retryCount, 3);
  EXPECT_EQ(UploadQueueStorage::ackedThrough("s1"), 1'700'000'000'001);
  EXPECT_EQ(SessionMetadataStorage::getSession("s1")->chunksStoredCount, 1);
  EXPECT_EQ(SessionMetadataStorage::getSession("s1")->elapsedSeconds, 7);

  // A mark staged while nothing else is written still reaches the disk, in
  // its own transaction at the end of its turn.
  UploadQueueStorage::stageAckedThrough("s1", 1'700'000'000'002);
  // Polls the file through an independent read-only connection for up to 5000 ms until the marks
  // table holds the new value for this session.
  EXPECT_TRUE(testing::waitUntil([&] {
    sqlite3* db = nullptr;
    const QByteArray file = QFile::encodeName(supportDir() + "/" + BoxStore::boxFileName("upload_queue"));
    int64_t value = 0;
    if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT value FROM marks WHERE key = 'acked_through_ms_s1'", -1, &st, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        value = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    // Closing runs even when the open failed, because sqlite3_open_v2 can return a handle on
    // error; closing a null handle does nothing.
    sqlite3_close_v2(db);
    return value == 1'700'000'000'002;
  }, 5000));
  // Removing the chunk and the mark both persist: after reopen the queue is empty, and
  // ackedThrough reports no value.
  runTask(UploadQueueStorage::removeChunk(c->chunkId));
  UploadQueueStorage::removeAckedThrough("s1");
  reopen();
  EXPECT_TRUE(UploadQueueStorage::getAllChunks().empty());
  EXPECT_EQ(UploadQueueStorage::ackedThrough("s1"), std::nullopt);
}

TEST_F(BoxStoreTest, TheAckedMarkGoesToTheBoxAndAMarkOfTheOldPreferenceStoreIsStillRead) {
  testing::TempPrefs prefs;
  initAll();
  const auto& store = AckedThroughStore::instance();
  const QString prefsFile = prefs.dir.path() + "/preferences.json";
  // Writes the mark under the old preference key format, as an earlier version stored it.
  prefs.prefs->setInt("acked_through_ms_old", 1'700'000'000'500);  // stored by an earlier version
  // Byte snapshot of the preferences file, used to show later that setting marks never rewrites
  // it.
  const QByteArray before = [&] {
    QFile f(prefsFile);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  ASSERT_FALSE(before.isEmpty());

  // The new session's mark goes to the box, while the old session's mark is still read from the
  // preferences.
  runTask(store.set("new", 1'700'000'000'100));
  EXPECT_EQ(runTask(store.get("new")), 1'700'000'000'100);
  EXPECT_EQ(runTask(store.get("old")), 1'700'000'000'500);
  // A newer mark for an old session goes to the box; the larger one counts.
  runTask(store.set("old", 1'700'000'000'900));
  EXPECT_EQ(runTask(store.get("old")), 1'700'000'000'900);
  QFile f(prefsFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), before) << "the preference store was rewritten for a mark";
  f.close();

  reopen();
  EXPECT_EQ(runTask(store.get("new")), 1'700'000'000'100);
  // Clearing removes the mark from both stores: get returns 0, the preference key is gone, and the
  // result holds after a reopen.
  runTask(store.clear("old"));
  EXPECT_EQ(runTask(store.get("old")), 0);
  EXPECT_EQ(prefs.prefs->getInt("acked_through_ms_old"), std::nullopt);
  reopen();
  EXPECT_EQ(runTask(store.get("old")), 0);
}

// Runs the box writer helper with `args` until it has reported `atLeast`
// writes (or dies by itself); kills it; answers the last write it reported.
int runWriterHelper(const QTemporaryDir& tmp, const QStringList& args, int atLeast, bool* diedAlone = nullptr) {
  QProcess writer;
  // The helper receives the same data directory and home, so it writes to the boxes this test will
  // open. Its standard output is discarded; progress arrives on standard error only.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", tmp.filePath("data"));
  env.insert("HOME", tmp.path());
  writer.setProcessEnvironment(env);
  writer.setProcessChannelMode(QProcess::SeparateChannels);
  writer.setStandardOutputFile(QProcess::nullDevice());
  QByteArray progress;
  int reported = -1;
  // Keeps the number from the last complete "wrote N" line. The end > at check skips a line still
  // missing its newline.
  QObject::connect(&writer, &QProcess::readyReadStandardError, [&] {
    progress += writer.readAllStandardError();
    const int at = progress.lastIndexOf("wrote ");
    if (at >= 0) {
      const int end = progress.indexOf('\n', at);
      if (end > at) reported = progress.mid(at + 6, end - at - 6).toInt();
    }
  });
  writer.start(QStringLiteral(BOX_WRITER_HELPER), args);
  EXPECT_TRUE(writer.waitForStarted(10000));
  // Stops waiting once the goal is reported or the helper has exited by itself, giving up after
  // 30000 ms.
  testing::waitUntil([&] { return reported >= atLeast || writer.state() == QProcess::NotRunning; }, 30000);
  if (diedAlone) *diedAlone = writer.state() == QProcess::NotRunning;
  writer.kill();  // SIGKILL: no clean-up, possibly in the middle of a commit
  writer.waitForFinished(10000);
  progress += writer.readAllStandardError();
  // Parses again after the kill, from the last complete line. For example, stderr "wrote 3\nwrote
  // 4\n" gives end at the final newline, at at "wrote 4", and a result of 4. If no line exists,
  // the result is -1.
  const int end = progress.lastIndexOf('\n');
  const int at = progress.lastIndexOf("wrote ", end);
  return at < 0 ? -1 : progress.mid(at + 6, end - at - 6).toInt();
}

TEST_F(BoxStoreTest, AChunksRecordAndItsMarkAreCommittedTogetherWhereverTheWriterDies) {
  // Killed on the writer thread between chunk 5's statements and its commit:
  // neither chunk 5 nor its mark is there, and chunk 4 has its own mark.
  bool diedAlone = false;
  // The goal of 1000 is never reached, so the wait ends only when the helper kills itself before
  // chunk 5's commit. Its last report is therefore write 4.
  const int last = runWriterHelper(tmp_, {"--marks", "--kill-before-commit", "5"}, 1000, &diedAlone);
  EXPECT_TRUE(diedAlone);
  EXPECT_EQ(last, 4);
  initAll();
  // Chunks are counted from 0, so writes 0 through 4 give five chunks. Chunk k's mark is 1'000'000
  // + k, so the newest stored chunk (4) has mark 1'000'004.
  EXPECT_EQ(UploadQueueStorage::getChunksForSession("crashsession").size(), 5u);
  EXPECT_EQ(UploadQueueStorage::ackedThrough("crashsession"), 1'000'004);
  EXPECT_EQ(SessionMetadataStorage::getSession("crashsession")->chunksStoredCount, 5);
  BoxStore::closeAll();
  // Deletes every box file so that the second run starts from empty boxes.
  QDir(supportDir()).removeRecursively();

  // Killed from outside at any moment: the newest chunk on disk always has
  // its mark beside it.
  const int reported = runWriterHelper(tmp_, {"--marks"}, 150);
  ASSERT_GE(reported, 150);
  initAll();
  auto chunks = UploadQueueStorage::getChunksForSession("crashsession");
  // Counting from 0 means N reported writes leave at least N + 1 chunks, and at most one more if
  // the write in flight committed. The mark always matches the newest chunk: with 151 chunks it is
  // 1'000'150.
  ASSERT_GE(static_cast<int>(chunks.size()), reported + 1);
  EXPECT_LE(static_cast<int>(chunks.size()), reported + 2);
  EXPECT_EQ(UploadQueueStorage::ackedThrough("crashsession"), 1'000'000 + static_cast<int64_t>(chunks.size()) - 1);
}

// A process that ends with a box still open (no close at shut-down) while
// its writer is inside a transaction: the writer finishes on the exit path,
// after the statics set up at run time are gone. The heap is checked on its
// fast path too (no per-thread cache), so freed memory touched there shows
// as an abort.
TEST_F(BoxStoreTest, AWriterStillCommittingWhenTheProcessExitsFinishesCleanly) {
  QProcess writer;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", tmp_.filePath("data"));
  env.insert("HOME", tmp_.path());
  // Setting the per-thread cache count to zero makes glibc's allocator run its checks on every
  // free, which the comment above relies on.
  env.insert("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0");
  writer.setProcessEnvironment(env);
  writer.setStandardOutputFile(QProcess::nullDevice());
  // The helper leaves a box open while a commit is in progress and then exits. This test expects a
  // normal exit with code 0.
  writer.start(QStringLiteral(BOX_WRITER_HELPER), {"--exit-mid-commit"});
  ASSERT_TRUE(writer.waitForStarted(10000));
  ASSERT_TRUE(writer.waitForFinished(30000));
  const std::string err = writer.readAllStandardError().toStdString();
  EXPECT_NE(err.find("exiting mid-commit"), std::string::npos) << err;
  EXPECT_EQ(writer.exitStatus(), QProcess::NormalExit) << err;
  EXPECT_EQ(writer.exitCode(), 0) << err;

  // The record whose transaction was under way reached the file.
  initAll();
  // The transaction in progress at exit finished, so its single record is on disk.
  EXPECT_EQ(UploadQueueStorage::getChunksForSession("crashsession").size(), 1u);
}

TEST_F(BoxStoreTest, RecordsSurviveTheWriterBeingKilledMidWrite) {
  QProcess writer;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", tmp_.filePath("data"));
  env.insert("HOME", tmp_.path());
  writer.setProcessEnvironment(env);
  writer.setProcessChannelMode(QProcess::SeparateChannels);
  writer.setStandardOutputFile(QProcess::nullDevice());
  QByteArray progress;
  int reported = -1;
  // Same progress parsing as runWriterHelper: the number from the last complete "wrote N" line.
  QObject::connect(&writer, &QProcess::readyReadStandardError, [&] {
    progress += writer.readAllStandardError();
    const int at = progress.lastIndexOf("wrote ");
    if (at >= 0) {
      const int end = progress.indexOf('\n', at);
      if (end > at) reported = progress.mid(at + 6, end - at - 6).toInt();
    }
  });
  writer.start(QStringLiteral(BOX_WRITER_HELPER));
  ASSERT_TRUE(writer.waitForStarted(10000));
  // Runs the helper with its default arguments until it has reported at least 200 writes, then
  // kills it.
  ASSERT_TRUE(testing::waitUntil([&] { return reported >= 200; }, 30000)) << progress.toStdString();
  writer.kill();  // SIGKILL: no clean-up, possibly in the middle of a commit
  ASSERT_TRUE(writer.waitForFinished(10000));
  progress += writer.readAllStandardError();
  const int end = progress.lastIndexOf('\n');
  const int at = progress.lastIndexOf("wrote ", end);
  // Because at least one report arrived, the last complete "wrote" line exists here.
  const int lastReported = progress.mid(at + 6, end - at - 6).toInt();
  ASSERT_GE(lastReported, 200);

  LogCapture log;
  initAll();  // the kernel dropped the writer's lock with the process
  // The interrupted write left no half-written record that would need to be set aside.
  EXPECT_FALSE(log.contains("set aside"));
  const auto chunks = UploadQueueStorage::getChunksForSession("crashsession");
  // Every write it reported is there; at most the one in flight is extra.
  EXPECT_GE(static_cast<int>(chunks.size()), lastReported + 1);
  EXPECT_LE(static_cast<int>(chunks.size()), lastReported + 2);
  auto s = SessionMetadataStorage::getSession("crashsession");
  ASSERT_TRUE(s);
  // The session's chunk counter covers every reported write, and it is never ahead of the chunks
  // actually stored.
  EXPECT_GE(s->totalChunks, lastReported + 1);
  EXPECT_LE(s->totalChunks, static_cast<int64_t>(chunks.size()));
}

}  // namespace
}  // namespace norvo

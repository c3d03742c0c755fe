#pragma once
// The durable key-value store for recording data: named boxes of typed
// records, one SQLite database per box in the store home. Each box file is
// held under an exclusive lock for as long as it is open, so a second
// instance of the app cannot run its own uploader over a stale copy.
//
// Record bodies are the records' own byte forms (field-number byte + tagged
// value); the tagged value encoding below is this store's own. Date-times are
// kept as instants (UTC microseconds) and handed out as local time.

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace norvo {
class BoxWriter;
}

namespace norvo {

class ChunkMetadata;
class SessionMetadata;
enum class ChunkStatus;

// Opening, locking or writing a box failed, or it was used while closed.
class BoxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record body could not be read.
class BoxFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Tagged values ---------------------------------------------------------

struct BoxInstant {
  int64_t utcMicros = 0;
  bool operator==(const BoxInstant&) const = default;
};

// monostate is the absent value.
using BoxValue = std::variant<std::monostate, bool, int64_t, std::string, BoxInstant>;

BoxInstant toBoxInstant(const QDateTime& time);
QDateTime fromBoxInstant(const BoxInstant& instant);  // local time

void writeBoxValue(std::vector<uint8_t>& out, const BoxValue& value);

class BoxReader {
 public:
  BoxReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t readByte();
  BoxValue readValue();
  bool atEnd() const { return pos_ == size_; }

 private:
  const uint8_t* take(size_t n);
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A record body: a count byte, then that many (field number, value) pairs.
std::vector<uint8_t> writeRecordFields(const std::vector<std::pair<uint8_t, BoxValue>>& fields);
std::map<int, BoxValue> readRecordFields(const std::vector<uint8_t>& body);

// A required field of a read record; BoxFormatError when it is missing or of
// another kind.
template <typename T>
const T& requireRecordField(const std::map<int, BoxValue>& fields, int number) {
  auto it = fields.find(number);
  if (it == fields.end()) throw BoxFormatError("missing field " + std::to_string(number));
  const T* value = std::get_if<T>(&it->second);
  if (!value) throw BoxFormatError("field " + std::to_string(number) + " has the wrong kind");
  return *value;
}

// ---- Store-bound records ---------------------------------------------------

class BoxBase;

// A record that knows the box and key it is stored under.
class BoxObject {
 public:
  virtual ~BoxObject();
  BoxObject() = default;
  BoxObject(const BoxObject&) = delete;
  BoxObject& operator=(const BoxObject&) = delete;

  bool isInBox() const { return box_ != nullptr; }
  const std::string& boxKey() const { return key_; }
  // Writes this object back under its key. A record that was deleted from its
  // box (or whose box was closed) is not written and gives false: a stale
  // holder must not bring a removed record back.
  bool save();

 private:
  friend class BoxBase;
  BoxBase* box_ = nullptr;
  std::string key_;
};

// ---- Boxes -----------------------------------------------------------------

// The untyped part of a box: the database file, its lock and the row I/O.
//
// Reads come from memory. Puts and removes change memory at once and reach
// the file behind, on the box's writer thread: everything a turn of the event
// loop writes to one box goes in one transaction at the end of the turn, so
// the GUI thread never waits for the disk. `committed` awaits that write.
// Emptying a box and removing a set of keys wait for the writes before them
// and run at once, as before.
//
// Each box also keeps marks: integers by key (the acked-through mark of a
// session), kept beside the records. A staged mark is written with the
// transaction of the turn that staged it, together with the records written
// in the same turn, and before anything a later turn writes.
class BoxBase {
 public:
  virtual ~BoxBase();
  const std::string& name() const { return name_; }
  bool isOpen() const { return db_ != nullptr; }
  void close();
  // Writes the log into the database file and truncates the "-wal" file, so
  // deleted rows leave no copy there. Throws BoxError when it cannot.
  void checkpoint();
  // The value of a PRAGMA on this box's own connection (tests).
  std::string pragmaForTesting(const std::string& name);

  // Completes when everything written so far is on disk; rethrows the
  // failure of that transaction.
  QCoro::Task<> committed();
  // Blocks until everything written so far is on disk (close, tests).
  void flushWrites();

  std::optional<int64_t> mark(const std::string& key) const;
  void stageMark(const std::string& key, int64_t value);
  void removeMark(const std::string& key);

  // Tests: called on the writer thread after a transaction's statements and
  // before its commit.
  static void setBeforeCommitForTesting(std::function<void(const std::string& box)> hook);

 protected:
  BoxBase(std::string name, int typeId);
  void openFile(const QString& dir);
  struct Row {
    std::string key;
    int typeId;
    std::vector<uint8_t> body;
  };
  std::vector<Row> readRows();
  // Moves an unreadable row out of the way so it never blocks the box again.
  void setAside(const Row& row, const std::string& reason);
  void putRow(const std::string& key, const std::vector<uint8_t>& body);
  void deleteRow(const std::string& key);
  // Deletes all `keys` in one SQLite transaction: all of them or none.
  void deleteRows(const std::vector<std::string>& keys);
  // Every record and every set-aside row and file of this box.
  void deleteAllRows();
  void attach(BoxObject& object, const std::string& key);
  static void detach(BoxObject& object);
  void requireOpen() const;
  virtual bool saveObject(BoxObject& object) = 0;
  virtual void onClose() = 0;
  const int typeId_;

 private:
  friend class BoxObject;
  void exec(const char* sql);
  // Opens and prepares the database; the SQLite result, `error` when not OK.
  int openDatabase(const QByteArray& file, std::string& error);
  void readMarks();
  // Renames a damaged database and its journal files to "<name>.corrupt...".
  static bool moveAside(const QString& path);
  BoxWriter& writer();
  std::string name_;
  QString path_;  // the database file
  sqlite3* db_ = nullptr;
  int lockFd_ = -1;
  std::map<std::string, int64_t> marks_;
  std::shared_ptr<BoxWriter> writer_;
};

// Type ids of the record adapters; text boxes use their own internal id.
inline constexpr int kChunkMetadataTypeId = 0;
inline constexpr int kSessionMetadataTypeId = 1;
inline constexpr int kTextValueTypeId = 200;

// A box of records. The box hands out one object per key for as long as it
// is open, so every holder sees the same changes.
template <typename Record, typename Adapter>
class RecordBox final : public BoxBase {
 public:
  static std::shared_ptr<RecordBox> open(const QString& dir, const std::string& name) {
    std::shared_ptr<RecordBox> box(new RecordBox(name));
    box->openFile(dir);
    for (const Row& row : box->readRows()) {
      try {
        if (row.typeId != Adapter::typeId) throw BoxFormatError("unexpected type id " + std::to_string(row.typeId));
        std::shared_ptr<Record> record = Adapter::read(row.body);
        box->attach(*record, row.key);
        box->records_[row.key] = std::move(record);
      } catch (const std::exception& e) {
        box->setAside(row, e.what());
      }
    }
    return box;
  }
  ~RecordBox() override { close(); }

  size_t length() const { return records_.size(); }
  std::shared_ptr<Record> get(const std::string& key) const {
    requireOpen();
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : it->second;
  }
  bool containsKey(const std::string& key) const { return get(key) != nullptr; }
  std::vector<std::shared_ptr<Record>> values() const {
    requireOpen();
    std::vector<std::shared_ptr<Record>> out;
    out.reserve(records_.size());
    for (const auto& [k, v] : records_) out.push_back(v);
    return out;
  }
  std::vector<std::string> keys() const {
    requireOpen();
    std::vector<std::string> out;
    for (const auto& [k, v] : records_) out.push_back(k);
    return out;
  }
  // Stores `record` under `key`. A different object already under that key
  // is detached: its later saves are no-ops.
  void put(const std::string& key, const std::shared_ptr<Record>& record) {
    requireOpen();
    if (record->isInBox() && (record->boxKey() != key))
      throw BoxError("record is already stored under another key");
    putRow(key, Adapter::write(*record));
    auto it = records_.find(key);
    if (it != records_.end() && it->second != record) detach(*it->second);
    attach(*record, key);
    records_[key] = record;
  }
  void remove(const std::string& key) {
    requireOpen();
    deleteRow(key);
    auto it = records_.find(key);
    if (it == records_.end()) return;
    detach(*it->second);
    records_.erase(it);
  }
  void clear() {
    requireOpen();
    deleteAllRows();
    for (auto& [k, v] : records_) detach(*v);
    records_.clear();
  }
  // Removes every key in one transaction; on failure nothing is removed.
  void removeAll(const std::vector<std::string>& keys) {
    requireOpen();
    deleteRows(keys);
    for (const auto& key : keys) {
      auto it = records_.find(key);
      if (it == records_.end()) continue;
      detach(*it->second);
      records_.erase(it);
    }
  }

 private:
  explicit RecordBox(std::string name) : BoxBase(std::move(name), Adapter::typeId) {}
  bool saveObject(BoxObject& object) override {
    putRow(object.boxKey(), Adapter::write(static_cast<Record&>(object)));
    return true;
  }
  void onClose() override {
    for (auto& [k, v] : records_) detach(*v);
    records_.clear();
  }
  std::map<std::string, std::shared_ptr<Record>> records_;
};

// A box of plain text values.
class TextBox final : public BoxBase {
 public:
  static std::shared_ptr<TextBox> open(const QString& dir, const std::string& name);
  ~TextBox() override;
  size_t length() const { return values_.size(); }
  std::optional<std::string> get(const std::string& key) const;
  std::vector<std::string> keys() const;
  void put(const std::string& key, const std::string& value);
  void remove(const std::string& key);
  void clear();

 private:
  explicit TextBox(std::string name) : BoxBase(std::move(name), kTextValueTypeId) {}
  bool saveObject(BoxObject&) override { return false; }
  void onClose() override { values_.clear(); }
  std::map<std::string, std::string> values_;
};

// Where boxes live, which record adapters are registered, and the boxes open
// in this process (a box is opened once per process; a second open of the
// same name hands out the same box).
class BoxStore {
 public:
  static void setHome(const QString& dir);
  static QString home();  // empty until set
  // The file that holds a box, relative to any folder.
  static QString boxFileName(const std::string& boxName);  // "<name>.db"

  static bool isAdapterRegistered(int typeId);
  static void registerAdapter(int typeId);  // BoxError when already registered

  static std::shared_ptr<TextBox> openTextBox(const std::string& name);
  template <typename Record, typename Adapter>
  static std::shared_ptr<RecordBox<Record, Adapter>> openRecordBox(const std::string& name) {
    if (!isAdapterRegistered(Adapter::typeId))
      throw BoxError("no adapter registered for type id " + std::to_string(Adapter::typeId));
    if (auto existing = std::dynamic_pointer_cast<RecordBox<Record, Adapter>>(openBox(name))) return existing;
    requireHome();
    auto box = RecordBox<Record, Adapter>::open(home(), name);
    remember(name, box);
    return box;
  }
  // Checkpoints every open box (after a wipe); BoxError naming each that failed.
  static void checkpointAll();
  // Closes every open box and releases its lock (tests; the app never closes).
  static void closeAll();
  // Forgets home and adapter registrations too (tests).
  static void resetForTesting();

 private:
  static std::shared_ptr<BoxBase> openBox(const std::string& name);
  static void remember(const std::string& name, std::shared_ptr<BoxBase> box);
  static void requireHome();
};

// Copies a legacy box file into the store home once: only when `from` exists
// and `to` does not. The copy is built under a temporary name and renamed into
// place only when complete. Returns whether a copy was made; throws on failure.
bool copyLegacyBoxFile(const QString& from, const QString& to);

// ---- Storage classes -------------------------------------------------------

class ChunkMetadataAdapter;
class SessionMetadataAdapter;
using ChunkBox = RecordBox<ChunkMetadata, ChunkMetadataAdapter>;
using SessionBox = RecordBox<SessionMetadata, SessionMetadataAdapter>;

class UploadQueueStorage {
 public:
  static QCoro::Task<> initialize();
  static QCoro::Task<> addChunk(std::shared_ptr<ChunkMetadata> chunk);
  static QCoro::Task<> updateChunkStatus(std::string chunkId, ChunkStatus status);
  static QCoro::Task<> updateChunkRetryCount(std::string chunkId, int64_t retryCount);
  static QCoro::Task<> removeChunk(std::string chunkId);
  static QCoro::Task<> removeChunksForSession(std::string sessionId);
  // Removes every chunk record of the session in one transaction and returns
  // how many there were. Unlike the other operations it throws on failure, so
  // a caller can stop before deleting the files the records describe.
  static QCoro::Task<size_t> removeChunksForSessionAtomically(std::string sessionId);
  static std::vector<std::shared_ptr<ChunkMetadata>> getAllChunks();
  static std::vector<std::shared_ptr<ChunkMetadata>> getChunksForSession(const std::string& sessionId);
  static QCoro::Task<> clearAll();

  // The acked-through mark of a session, kept in this box so a chunk's
  // record and the mark staged before it reach the disk in one transaction.
  // A staged mark is readable at once; none when the session has none here.
  static std::optional<int64_t> ackedThrough(const std::string& sessionId);
  static void stageAckedThrough(const std::string& sessionId, int64_t ms);
  // Removes the partial mark below too.
  static void removeAckedThrough(const std::string& sessionId);
  // The acknowledged start of the first chunk file the mark does not cover
  // (three marks, staged together so one transaction holds all of them).
  struct AckedPartial {
    int64_t chunkStampMs;
    int64_t bytes;
    int64_t afterFrameMs;
  };
  static std::optional<AckedPartial> ackedPartial(const std::string& sessionId);
  static void stageAckedPartial(const std::string& sessionId, int64_t chunkStampMs, int64_t bytes,
                                int64_t afterFrameMs);
  static bool isOpen();
  // Completes once everything written to the box so far is on disk.
  static QCoro::Task<> committed();
  // Blocks until the upload-queue and session boxes have written everything
  // (tests).
  static void flushForTesting();

  // The documents folder the legacy upload-queue file is copied from
  // (overridable for tests; empty means the platform's documents folder).
  static void setLegacyDocumentsDir(const QString& dir);

 private:
  static ChunkBox& box();
};

class SessionMetadataStorage {
 public:
  static QCoro::Task<> initialize();
  static QCoro::Task<> saveSession(std::shared_ptr<SessionMetadata> session);
  static std::shared_ptr<SessionMetadata> getSession(const std::string& sessionId);
  static std::shared_ptr<SessionMetadata> getActiveSession();
  static std::vector<std::shared_ptr<SessionMetadata>> getPendingSessions();
  // Every stored session record; empty on error.
  static std::vector<std::shared_ptr<SessionMetadata>> getAllSessions();
  static QCoro::Task<> incrementTotalChunks(std::string sessionId);
  static QCoro::Task<> incrementChunksStoredCount(std::string sessionId);
  static QCoro::Task<> updateChunksStoredCount(std::string sessionId, int64_t count);
  static QCoro::Task<> updateElapsedSeconds(std::string sessionId, int64_t seconds);
  static QCoro::Task<> updateEndTime(std::string sessionId, QDateTime endTime);
  static QCoro::Task<> markEndEventSent(std::string sessionId);
  static QCoro::Task<> markEndEventAckReceived(std::string sessionId);
  // Completes once everything written to the box so far is on disk.
  static QCoro::Task<> committed();
  static QCoro::Task<> removeSession(std::string sessionId);
  static QCoro::Task<> clearAll();

 private:
  static SessionBox& box();
};

class VoiceNoteDataStorage {
 public:
  static QCoro::Task<> initialize();
  static QCoro::Task<> clearAll();

 private:
  static TextBox& box();
};

class SessionDurationStorage {
 public:
  static QCoro::Task<> initialize();
  static QCoro::Task<> clearAll();

 private:
  static TextBox& box();
};

}  // namespace norvo

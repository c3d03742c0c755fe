/*
 * Keeps app data in SQLite files called boxes, each holding three tables: records (key, type id,
 * encoded body), set_aside (rows that could not be decoded) and marks (integer marks by key).
 * Values are written as a one-byte tag plus a little-endian payload, and a record body is a list
 * of numbered fields holding such values. TextBox values and marks are read from in-memory copies
 * loaded at open. Writes become closures that the GUI thread gathers into one batch per event-loop
 * turn, and each box's writer thread commits a batch as one transaction, with a process-wide
 * ticket order keeping batches from all boxes in the order they were submitted. BoxStore keeps the
 * home folder, registered type ids and open boxes by name, and each storage class at the end wraps
 * one global box whose initialize() must run before its other calls.
 */
#include "data/datasource/local/box_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "support/file_links.h"
#include "support/clock.h"
#include "support/logging.h"
#include "toolkit/callback_awaitable.h"

namespace norvo {

// ---- Tagged values ---------------------------------------------------------

namespace {
// These tag bytes are stored in files and matched by readValue, so their numbers must stay as they
// are; any other byte makes readValue throw.
enum Tag : uint8_t { kAbsent = 0, kFalse = 1, kTrue = 2, kInt = 3, kText = 4, kInstant = 5 };

// Appends v as 8 bytes, lowest first: 0x0102 becomes 02 01 00 00 00 00 00 00.
void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Inverse of putU64. The caller must supply 8 readable bytes, which readValue gets from take(8).
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
// Rounds toward negative infinity, where C++ '/' truncates toward zero. For a=-1500 and b=1000,
// -1500/1000 is -1, and the remainder -500 is nonzero with the signs differing, so 1 is
// subtracted, giving -2.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

// Milliseconds are scaled to microseconds, so any instant made here has zero in its last three
// digits.
BoxInstant toBoxInstant(const QDateTime& time) { return {time.toMSecsSinceEpoch() * 1000}; }
// floorDiv keeps instants before the epoch on the earlier millisecond: -1500 µs becomes -2 ms, not
// -1. The result is shown in local time.
QDateTime fromBoxInstant(const BoxInstant& instant) {
  return QDateTime::fromMSecsSinceEpoch(floorDiv(instant.utcMicros, 1000)).toLocalTime();
}

// Absent and bool values are a tag byte alone. Int and instant add 8 little-endian bytes, and text
// adds a 4-byte little-endian length and then the raw bytes, so "hi" becomes 04 02 00 00 00 68 69.
void writeBoxValue(std::vector<uint8_t>& out, const BoxValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.push_back(kAbsent);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(v ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.push_back(kInt);
          putU64(out, static_cast<uint64_t>(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The length prefix has only 32 bits, so longer text cannot be encoded and nothing is
          // appended.
          if (v.size() > UINT32_MAX) throw BoxFormatError("text too long");
          out.push_back(kText);
          const auto n = static_cast<uint32_t>(v.size());
          for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
          out.insert(out.end(), v.begin(), v.end());
        } else {
          // Any other alternative is written as an instant, using its utcMicros.
          out.push_back(kInstant);
          putU64(out, static_cast<uint64_t>(v.utcMicros));
        }
      },
      value);
}

// The check compares n with the bytes left (size_ - pos_) instead of adding pos_ + n, so a huge
// length read from a damaged body cannot wrap around and pass.
const uint8_t* BoxReader::take(size_t n) {
  if (size_ - pos_ < n) throw BoxFormatError("record body ends early");
  const uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

uint8_t BoxReader::readByte() { return *take(1); }

// Truncated input and unknown tags throw BoxFormatError instead of reading past the end of the
// buffer.
BoxValue BoxReader::readValue() {
  const uint8_t tag = readByte();
  switch (tag) {
    case kAbsent: return std::monostate{};
    case kFalse: return false;
    case kTrue: return true;
    case kInt: return static_cast<int64_t>(getU64(take(8)));
    case kInstant: return BoxInstant{static_cast<int64_t>(getU64(take(8)))};
    case kText: {
      const uint8_t* p = take(4);
      // The top byte is cast to unsigned before the 24-bit shift, so the whole length is built in
      // unsigned arithmetic.
      const uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
      const uint8_t* s = take(n);
      return std::string(reinterpret_cast<const char*>(s), n);
    }
    default: throw BoxFormatError("unknown value tag " + std::to_string(tag));
  }
}

// The body is a count byte followed by (field number, value) pairs in the order given, so at most
// 255 fields fit. Duplicate numbers are written as they come.
std::vector<uint8_t> writeRecordFields(const std::vector<std::pair<uint8_t, BoxValue>>& fields) {
  if (fields.size() > 255) throw BoxFormatError("too many fields");
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(fields.size()));
  for (const auto& [number, value] : fields) {
    out.push_back(number);
    writeBoxValue(out, value);
  }
  return out;
}

// Decodes a body made by writeRecordFields. A repeated field number keeps its last value, and
// bytes after the last field are not checked here.
std::map<int, BoxValue> readRecordFields(const std::vector<uint8_t>& body) {
  BoxReader reader(body.data(), body.size());
  const int count = reader.readByte();
  std::map<int, BoxValue> fields;
  for (int i = 0; i < count; ++i) {
    const int number = reader.readByte();
    fields[number] = reader.readValue();
  }
  return fields;
}

// ---- Records and boxes -----------------------------------------------------

BoxObject::~BoxObject() = default;

// Returns false without writing when the object is detached (box_ is null) or its box is closed;
// otherwise the box's saveObject gives the result.
bool BoxObject::save() {
  if (!box_ || !box_->isOpen()) return false;
  return box_->saveObject(*this);
}

BoxBase::BoxBase(std::string name, int typeId) : typeId_(typeId), name_(std::move(name)) {}

// Resetting writer_ runs the BoxWriter destructor, which flushes and joins its thread. It must
// come before sqlite3_close_v2, because that thread uses db_.
BoxBase::~BoxBase() {
  writer_.reset();  // what was written reaches the file first
  if (db_) sqlite3_close_v2(db_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

// A second call returns at once. onClose runs after the writer has committed everything and before
// the connection goes away.
void BoxBase::close() {
  if (!db_) return;
  writer_.reset();  // what was written reaches the file first
  onClose();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  if (lockFd_ >= 0) ::close(lockFd_);  // closing the descriptor drops the lock
  lockFd_ = -1;
}

// Runs on the box's own connection. It prefers the message sqlite3_exec filled in and falls back
// to the connection's message.
void BoxBase::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw BoxError("box " + name_ + ": " + text);
  }
}

namespace {
// Finalizes its statement in the destructor, so the statement is released on every exit from the
// scope, including the throws after a failed sqlite3_step.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql, const std::string& box) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
      throw BoxError("box " + box + ": " + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(s); }
};

constexpr const char* kDamagedSuffix = ".corrupt";
// Extended result codes keep the primary code in the low byte, so masking with 0xff also catches
// the extended forms of SQLITE_CORRUPT and SQLITE_NOTADB.
bool isDamage(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }
}  // namespace

// ---- The writer thread of a box --------------------------------------------

namespace {
// One hook for the whole process, called in BoxWriter::commit with the box name just before
// COMMIT. It is empty unless setBeforeCommitForTesting sets it, and commit skips an empty hook.
std::function<void(const std::string&)>& beforeCommitHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
}  // namespace

// The order in which batches reach the disk across boxes: each batch takes
// a ticket when it is handed over, and commits only after every batch with
// a lower ticket, so records land in the order the app wrote them (a chunk
// row before the count that a later step of the same turn raises in
// another box).
class CommitOrder {
 public:
  // Each writer holds the order it takes its tickets from, so the order
  // outlives every writer: a box still open when the process exits is
  // destroyed with the other statics, after the order's own static, and
  // its writer may still be committing a batch until then.
  static std::shared_ptr<CommitOrder> shared() {
    static const std::shared_ptr<CommitOrder> order = std::make_shared<CommitOrder>();
    return order;
  }
  // Tickets rise by one under m_ and stay in open_ until done, so the smallest open ticket belongs
  // to the only batch allowed to commit.
  uint64_t take() {
    std::lock_guard lock(m_);
    const uint64_t ticket = next_++;
    open_.insert(ticket);
    return ticket;
  }
  // The ticket must have come from take and not yet been passed to done. With tickets 3 and 5
  // open, the holder of 5 blocks until 3 is done.
  void waitForTurn(uint64_t ticket) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return *open_.begin() == ticket; });
  }
  // The lock is released before notify_all, and every waiter rechecks whether it now holds the
  // smallest open ticket.
  void done(uint64_t ticket) {
    {
      std::lock_guard lock(m_);
      open_.erase(ticket);
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::set<uint64_t> open_;
};

// Runs a box's writes on a thread of its own. The GUI thread gathers what a
// turn writes into one batch; the thread commits each batch as one
// transaction, in order, together with the marks staged by then.
class BoxWriter {
 public:
  using Op = std::function<void(sqlite3*)>;
  using Done = std::function<void(std::exception_ptr)>;
  // How long marks left staged after a failed commit wait before run commits them in a batch of
  // their own.
  static constexpr auto kLoneMarkDelay = std::chrono::milliseconds(1000);

  // The thread starts here and stays in run() until the destructor sets stopping_.
  BoxWriter(sqlite3* db, std::string name) : db_(db), name_(std::move(name)), order_(CommitOrder::shared()) {
    thread_ = std::thread([this] { run(); });
  }
  // The order matters. flush commits everything queued and staged; only then may stopping_ end the
  // loop. Clearing alive_ makes a submit callback still queued on the event loop do nothing.
  ~BoxWriter() {
    flush();
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    *alive_ = false;
  }

  // turn_ and submitScheduled_ are used without a lock, so add, addWaiter, stageMark and submit
  // must all be called from the same thread.
  void add(Op op) {
    turn_.ops.push_back(std::move(op));
    scheduleSubmit();
  }
  // `done` runs on the GUI thread once this turn's batch is committed.
  void addWaiter(Done done) {
    turn_.waiters.push_back(std::move(done));
    scheduleSubmit();
  }
  // The mark goes with this turn's transaction, like a put: a mark that
  // waited for later writes would be missing from the disk exactly when the
  // process dies between two chunk files, and the chunk it covers would be
  // sent again by the next run.
  void stageMark(const std::string& key, int64_t value) {
    {
      std::lock_guard lock(m_);
      // stagedSince_ records when the map went from empty to non-empty, which starts the retry
      // delay. A later value for the same key replaces one that has not been sent yet.
      if (staged_.empty()) stagedSince_ = std::chrono::steady_clock::now();
      staged_[key] = value;
    }
    turn_.marks = true;
    scheduleSubmit();
  }
  // Only affects a value still in staged_. A value that run has already swapped out for a commit
  // is not touched.
  void unstageMark(const std::string& key) {
    std::lock_guard lock(m_);
    staged_.erase(key);
  }
  // The ticket is taken under m_ together with the push, so this writer's queue order matches its
  // ticket order. A turn holding nothing is dropped without taking a ticket.
  void submit() {
    submitScheduled_ = false;
    if (turn_.ops.empty() && turn_.waiters.empty() && !turn_.marks) return;
    {
      std::lock_guard lock(m_);
      turn_.ticket = order_->take();
      queue_.push_back(std::move(turn_));
    }
    turn_ = {};
    cv_.notify_all();
  }
  // Everything written and staged so far is committed when this returns.
  void flush() {
    submit();
    std::unique_lock lock(m_);
    // Marks left by a failed commit can be staged with no batch queued. An empty batch with its
    // own ticket carries them now instead of after kLoneMarkDelay.
    if (!staged_.empty()) {
      queue_.emplace_back();
      queue_.back().ticket = order_->take();
      cv_.notify_all();
    }
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }
  // Held while the GUI thread uses the connection directly.
  std::unique_lock<std::mutex> exclusive() {
    // Flushing first lands all queued work. Holding txn_ then keeps run from starting a commit
    // while the caller uses db_ directly; batches queued meanwhile wait for the lock.
    flush();
    return std::unique_lock<std::mutex>(txn_);
  }

 private:
  // Everything written in one GUI turn. The waiters all learn the result of the single transaction
  // that holds these ops.
  struct Batch {
    std::vector<Op> ops;
    std::vector<Done> waiters;
    // A mark was staged in this turn: the batch goes even without ops.
    bool marks = false;
    // This batch's place in CommitOrder, taken when the batch is queued.
    uint64_t ticket = 0;
  };

  // The first call in an event-loop turn posts one queued submit, and later calls in the same turn
  // only add to turn_, so the whole turn becomes one batch. With no QCoreApplication, every call
  // submits at once and each write is its own batch.
  void scheduleSubmit() {
    if (submitScheduled_) return;
    auto* app = QCoreApplication::instance();
    if (!app) {
      submit();
      return;
    }
    submitScheduled_ = true;
    QMetaObject::invokeMethod(
        app,
        [this, alive = std::weak_ptr<bool>(alive_)] {
          auto live = alive.lock();
          if (live && *live) submit();
        },
        Qt::QueuedConnection);
  }

  // Waits for a batch or staged marks, then takes the oldest batch together with all staged marks.
  // It commits outside m_ so the GUI thread can keep queueing, restages the marks if the commit
  // fails, and signals idle_.
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      if (queue_.empty()) {
        if (staged_.empty()) {
          if (stopping_) break;
          // Sleeps only when nothing is queued and nothing is staged. When stopping with marks
          // still staged, the next branch skips the delay and commits them at once.
          cv_.wait(lock, [this] { return !queue_.empty() || !staged_.empty() || stopping_; });
          continue;
        }
        // Marks left staged by a failed transaction: tried again on their
        // own, a little later.
        if (!stopping_ &&
            cv_.wait_until(lock, stagedSince_ + kLoneMarkDelay, [this] { return !queue_.empty() || stopping_; }))
          continue;
        // The delay ran out with no batch arriving, so an empty batch with a fresh ticket carries
        // the marks. For example, a commit fails at t=0 and the marks go alone at t=1000 ms,
        // unless a batch turns up first and takes them along.
        queue_.emplace_back();
        queue_.back().ticket = order_->take();
      }
      Batch batch = std::move(queue_.front());
      queue_.pop_front();
      // Every staged mark rides with this batch, whichever turn staged it. The swap leaves staged_
      // empty for new marks.
      std::map<std::string, int64_t> marks;
      marks.swap(staged_);
      // The batch has already left queue_, so flush checks busy_ as well to know whether the
      // commit is still running.
      busy_ = true;
      lock.unlock();
      std::exception_ptr error;
      // Waiting for the ticket after releasing m_ means this box's GUI thread can keep queueing
      // while another box's earlier batch commits.
      order_->waitForTurn(batch.ticket);
      {
        std::lock_guard txn(txn_);
        error = commit(batch.ops, marks);
      }
      // Called even when the commit failed; otherwise every later ticket in every box would wait
      // forever.
      order_->done(batch.ticket);
      deliver(std::move(batch.waiters), error);
      lock.lock();
      if (error) {
        // The marks stay staged for the next transaction, unless newer ones
        // took their place meanwhile.
        for (const auto& [key, value] : marks) staged_.try_emplace(key, value);
        // For example, if the failed mark was a=5 and a=7 was staged meanwhile, a stays 7. The
        // retry delay restarts from now.
        if (!staged_.empty()) stagedSince_ = std::chrono::steady_clock::now();
      }
      busy_ = false;
      idle_.notify_all();
    }
  }

  // Runs the ops in order, then writes the marks as upserts, all in one transaction. Any throw
  // rolls back the whole batch, marks included, and the exception is returned for the waiters; a
  // batch with no ops and no marks does nothing.
  std::exception_ptr commit(const std::vector<Op>& ops, const std::map<std::string, int64_t>& marks) {
    if (ops.empty() && marks.empty()) return nullptr;
    try {
      // IMMEDIATE takes the write lock at the start, so a locked database fails before any op
      // runs.
      execOn(db_, "BEGIN IMMEDIATE");
      for (const auto& op : ops) op(db_);
      for (const auto& [key, value] : marks) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO marks(key, value) VALUES(?,?)", -1, &st, nullptr) !=
            SQLITE_OK)
          throw BoxError("box " + name_ + ": " + sqlite3_errmsg(db_));
        sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, value);
        const int rc = sqlite3_step(st);
        // The statement is finalized before rc is checked, so the throw below does not leave it
        // prepared.
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw BoxError("box " + name_ + ": " + sqlite3_errmsg(db_));
      }
      if (auto& hook = beforeCommitHook()) hook(name_);
      execOn(db_, "COMMIT");
      return nullptr;
    } catch (...) {
      // The result of ROLLBACK is ignored. If BEGIN itself failed there is no transaction to roll
      // back.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      logLine("❌ Box " + name_ + ": write failed: " + exceptionText(std::current_exception()));
      return std::current_exception();
    }
  }

  void execOn(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string text = err ? err : sqlite3_errmsg(db);
      sqlite3_free(err);
      throw BoxError("box " + name_ + ": " + text);
    }
  }

  // Waiters run in the order they were added, on the GUI thread through the app's event queue.
  // Without an app they run here, on the writer thread.
  void deliver(std::vector<Done> waiters, std::exception_ptr error) {
    if (waiters.empty()) return;
    auto* app = QCoreApplication::instance();
    auto call = [waiters = std::move(waiters), error] {
      for (const auto& done : waiters) done(error);
    };
    if (app)
      QMetaObject::invokeMethod(app, call, Qt::QueuedConnection);
    else
      call();
  }

  // The connection belongs to BoxBase and the writer only borrows it, which is why BoxBase
  // destroys the writer before closing the connection.
  sqlite3* const db_;
  const std::string name_;
  const std::shared_ptr<CommitOrder> order_;
  // The GUI thread's side.
  Batch turn_;
  bool submitScheduled_ = false;
  // Read through weak pointers by the queued submit callbacks (see scheduleSubmit).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Shared with the thread.
  std::mutex m_;
  // Held by run for each commit and by the holder of exclusive(), so the two threads never use db_
  // at the same moment.
  std::mutex txn_;
  std::condition_variable cv_;
  // Notified after every batch; flush waits on it.
  std::condition_variable idle_;
  std::deque<Batch> queue_;
  std::map<std::string, int64_t> staged_;
  // Meaningful only while staged_ is non-empty.
  std::chrono::steady_clock::time_point stagedSince_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

void BoxBase::setBeforeCommitForTesting(std::function<void(const std::string& box)> hook) {
  beforeCommitHook() = std::move(hook);
}

// The writer and its thread are created at the first write, so a box that is only read never
// starts a thread. Throws if the box is closed.
BoxWriter& BoxBase::writer() {
  requireOpen();
  if (!writer_) writer_ = std::make_shared<BoxWriter>(db_, name_);
  return *writer_;
}

// Completes once this turn's batch is committed, including writes queued earlier in the same turn,
// and rethrows that batch's error. A closed box returns at once.
QCoro::Task<> BoxBase::committed() {
  if (!isOpen()) co_return;
  BoxWriter& w = writer();
  CallbackAwaitable<std::exception_ptr> done(
      [&w](std::function<void(std::exception_ptr)> complete) { w.addWaiter(std::move(complete)); });
  std::exception_ptr error = co_await done;
  if (error) std::rethrow_exception(error);
}

// With no writer there has been no write, so there is nothing to flush.
void BoxBase::flushWrites() {
  if (writer_) writer_->flush();
}

// Answers from marks_, which readMarks fills at open and stageMark updates at once, so a staged
// value is seen before it is committed.
std::optional<int64_t> BoxBase::mark(const std::string& key) const {
  requireOpen();
  auto it = marks_.find(key);
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

// Memory changes first, and the disk follows with the next commit.
void BoxBase::stageMark(const std::string& key, int64_t value) {
  requireOpen();
  marks_[key] = value;
  writer().stageMark(key, value);
}

void BoxBase::removeMark(const std::string& key) {
  requireOpen();
  marks_.erase(key);
  BoxWriter& w = writer();
  // In a commit the ops run before the marks, so a value still staged for this key would be
  // inserted again right after the DELETE. Unstaging it first prevents that.
  w.unstageMark(key);
  w.add([key, name = name_](sqlite3* db) {
    Stmt st(db, "DELETE FROM marks WHERE key = ?", name);
    sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st.s) != SQLITE_DONE) throw BoxError("box " + name + ": " + sqlite3_errmsg(db));
  });
}

// Loads every stored mark into marks_ and skips rows whose key is NULL. openFile calls it last.
void BoxBase::readMarks() {
  Stmt st(db_, "SELECT key, value FROM marks", name_);
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    const auto* k = sqlite3_column_text(st.s, 0);
    if (k) marks_[reinterpret_cast<const char*>(k)] = sqlite3_column_int64(st.s, 1);
  }
  if (rc != SQLITE_DONE) throw BoxError("box " + name_ + ": " + sqlite3_errmsg(db_));
}

// Creates the folder, refuses links, takes the lock file, then opens the database. If the database
// is damaged, it moves the files aside and retries once with a fresh file, and finally loads the
// marks.
void BoxBase::openFile(const QString& dir) {
  if (!QDir().mkpath(dir)) throw BoxError("cannot create the store folder for box " + name_);
  const QString path = dir + "/" + BoxStore::boxFileName(name_);
  path_ = path;
  // The database writes through a link to wherever it points: a box whose
  // files are links is not opened (the files the links name stay untouched).
  for (const char* part : {"", "-wal", "-shm", "-journal", ".lock"}) {
    // The lock file is also opened with O_NOFOLLOW below.
    if (!isSymbolicLink(path + QLatin1String(part))) continue;
    const std::string file = BoxStore::boxFileName(name_).toStdString() + part;
    logLine("🚨 Box " + name_ + ": " + file + " is a symbolic link; the box is not opened");
    throw BoxError("box " + name_ + ": " + file + " is a symbolic link");
  }
  const QByteArray lockPath = QFile::encodeName(path + ".lock");
  lockFd_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) throw BoxError("cannot open the lock file of box " + name_ + ": " + std::strerror(errno));
  // LOCK_NB makes a second process fail at once instead of waiting. The lock lasts as long as
  // lockFd_ stays open.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lockFd_);
    lockFd_ = -1;
    if (err == EWOULDBLOCK) throw BoxError("box " + name_ + " is in use by another process of this app");
    throw BoxError("cannot lock box " + name_ + ": " + std::strerror(err));
  }
  const QByteArray file = QFile::encodeName(path);
  std::string error;
  int rc = openDatabase(file, error);
  // openDatabase returns SQLITE_CORRUPT when quick_check fails, so damaged pages are caught here
  // as well as bad headers.
  if (isDamage(rc)) {
    // A store that cannot be read would stop every later start. Keep the
    // damaged files for inspection and go on with an empty box.
    const bool moved = moveAside(path);
    logLine("🚨 Box " + name_ + ": the database is damaged (" + error + ")" +
            (moved ? "; moved aside as " + BoxStore::boxFileName(name_).toStdString() + kDamagedSuffix +
                         " and the box starts empty"
                   : "; it could not be moved aside"));
    // If the move failed, rc keeps the damage code and the open fails below.
    if (moved) rc = openDatabase(file, error);
  }
  if (rc != SQLITE_OK) {
    close();
    throw BoxError("cannot open box " + name_ + ": " + error);
  }
  readMarks();
}

// Renames the database and its -wal and -shm files to names with .corrupt added before the suffix,
// for example upload_queue.db-wal to upload_queue.db.corrupt-wal, replacing an older moved copy. A
// missing file counts as moved, and the result is false if any rename failed.
bool BoxBase::moveAside(const QString& path) {
  bool moved = true;
  for (const char* part : {"", "-wal", "-shm"}) {
    const QString from = path + QLatin1String(part);
    if (!QFile::exists(from)) continue;
    const QString to = path + QLatin1String(kDamagedSuffix) + QLatin1String(part);
    QFile::remove(to);
    moved = QFile::rename(from, to) && moved;
  }
  return moved;
}

// FULLMUTEX lets the GUI thread and the writer thread share one connection, and NOFOLLOW refuses a
// linked path. Any failure closes the connection, sets db_ to null and fills error; the SQLite
// code is returned.
int BoxBase::openDatabase(const QByteArray& file, std::string& error) {
  int rc = sqlite3_open_v2(file.constData(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc == SQLITE_OK) {
    // secure_delete: a deleted record's bytes are overwritten, not left in
    // free pages, so a wiped session leaves nothing readable in the file.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA secure_delete=ON",
                            "CREATE TABLE IF NOT EXISTS records(key TEXT PRIMARY KEY NOT NULL, type_id INTEGER NOT "
                            "NULL, body BLOB NOT NULL)",
                            "CREATE TABLE IF NOT EXISTS set_aside(key TEXT NOT NULL, type_id INTEGER, body BLOB, "
                            "reason TEXT, at_ms INTEGER)",
                            "CREATE TABLE IF NOT EXISTS marks(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL)"}) {
      rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) break;
    }
  }
  if (rc == SQLITE_OK) {
    // A file with a valid header can still hold damaged pages.
    sqlite3_stmt* check = nullptr;
    rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &check, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(check);
    // quick_check returns the single row "ok" for a sound file. Any other first row becomes the
    // error text and is mapped to SQLITE_CORRUPT, which openFile treats as damage.
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(check, 0);
      const std::string verdict = text ? reinterpret_cast<const char*>(text) : "";
      if (verdict == "ok") {
        rc = SQLITE_OK;
      } else {
        error = verdict;
        rc = SQLITE_CORRUPT;
      }
    }
    sqlite3_finalize(check);
  }
  if (rc != SQLITE_OK) {
    // Keeps the quick_check text if there is one, and otherwise takes the connection's message.
    if (error.empty()) error = db_ ? sqlite3_errmsg(db_) : "out of memory";
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  return rc;
}

std::string BoxBase::pragmaForTesting(const std::string& name) {
  requireOpen();
  auto lock = writer().exclusive();
  Stmt st(db_, ("PRAGMA " + name).c_str(), name_);
  if (sqlite3_step(st.s) != SQLITE_ROW) return {};
  const auto* text = sqlite3_column_text(st.s, 0);
  return text ? reinterpret_cast<const char*>(text) : "";
}

void BoxBase::requireOpen() const {
  if (!db_) throw BoxError("box " + name_ + " is closed");
}


// Rows come out sorted by key, and a NULL key becomes an empty string.
std::vector<BoxBase::Row> BoxBase::readRows() {
  requireOpen();
  Stmt st(db_, "SELECT key, type_id, body FROM records ORDER BY key", name_);
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    Row row;
    const auto* k = sqlite3_column_text(st.s, 0);
    row.key = k ? reinterpret_cast<const char*>(k) : "";
    row.typeId = sqlite3_column_int(st.s, 1);
    // For an empty blob, b is null and the byte count is 0, so nothing is copied.
    const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(st.s, 2));
    row.body.assign(b, b + sqlite3_column_bytes(st.s, 2));
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) throw BoxError("box " + name_ + ": " + sqlite3_errmsg(db_));
  return rows;
}

// Moves the row into set_aside with its reason and a time, and deletes it from records in one
// transaction. It uses db_ directly rather than the writer; in TextBox::open no write has created
// a writer yet.
void BoxBase::setAside(const Row& row, const std::string& reason) {
  logLine("⚠️ Box " + name_ + ": record " + row.key + " could not be read and was set aside: " + reason);
  try {
    exec("BEGIN IMMEDIATE");
    {
      Stmt ins(db_, "INSERT INTO set_aside(key, type_id, body, reason, at_ms) VALUES(?,?,?,?,?)", name_);
      sqlite3_bind_text(ins.s, 1, row.key.data(), static_cast<int>(row.key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(ins.s, 2, row.typeId);
      sqlite3_bind_blob(ins.s, 3, row.body.data(), static_cast<int>(row.body.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(ins.s, 4, reason.data(), static_cast<int>(reason.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins.s, 5, appClock().nowMs());
      if (sqlite3_step(ins.s) != SQLITE_DONE) throw BoxError(sqlite3_errmsg(db_));
      Stmt del(db_, "DELETE FROM records WHERE key = ?", name_);
      sqlite3_bind_text(del.s, 1, row.key.data(), static_cast<int>(row.key.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(del.s) != SQLITE_DONE) throw BoxError(sqlite3_errmsg(db_));
    }
    exec("COMMIT");
  } catch (const std::exception& e) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // The row stays where it is and is skipped again at the next open.
    logLine("⚠️ Box " + name_ + ": could not set record " + row.key + " aside: " + e.what());
  }
}

// key and body are captured by value because the op runs later, on the writer thread. The upsert
// replaces an earlier body, and a failure shows up only in the commit log and in committed().
void BoxBase::putRow(const std::string& key, const std::vector<uint8_t>& body) {
  requireOpen();
  writer().add([key, body, typeId = typeId_, name = name_](sqlite3* db) {
    Stmt st(db, "INSERT OR REPLACE INTO records(key, type_id, body) VALUES(?,?,?)", name);
    sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(st.s, 2, typeId);
    sqlite3_bind_blob(st.s, 3, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st.s) != SQLITE_DONE) throw BoxError("box " + name + ": " + sqlite3_errmsg(db));
  });
}

// Deleting a key that is not stored succeeds and changes nothing.
void BoxBase::deleteRow(const std::string& key) {
  requireOpen();
  writer().add([key, name = name_](sqlite3* db) {
    Stmt st(db, "DELETE FROM records WHERE key = ?", name);
    sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st.s) != SQLITE_DONE) throw BoxError("box " + name + ": " + sqlite3_errmsg(db));
  });
}

// Unlike deleteRow, this runs now, on the calling thread. It waits for queued writes through
// exclusive() and deletes every key in one transaction, so either all go or none, and it rethrows
// after a rollback. An empty list returns without flushing.
void BoxBase::deleteRows(const std::vector<std::string>& keys) {
  requireOpen();
  if (keys.empty()) return;
  auto lock = writer().exclusive();
  exec("BEGIN IMMEDIATE");
  try {
    Stmt st(db_, "DELETE FROM records WHERE key = ?", name_);
    for (const auto& key : keys) {
      // Resetting lets one prepared statement serve each key in turn.
      sqlite3_reset(st.s);
      sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st.s) != SQLITE_DONE) throw BoxError("box " + name_ + ": " + sqlite3_errmsg(db_));
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void BoxBase::deleteAllRows() {
  requireOpen();
  // Emptying a box also empties what it set aside: rows it could not read
  // and damaged database files it moved out of the way, and its marks.
  auto lock = writer().exclusive();
  exec("BEGIN IMMEDIATE");
  try {
    exec("DELETE FROM records");
    exec("DELETE FROM set_aside");
    exec("DELETE FROM marks");
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  marks_.clear();
  // These are the files moveAside created. They and the in-memory marks are cleared only after the
  // COMMIT succeeded, since a failure rethrows above.
  for (const char* part : {"", "-wal", "-shm"}) QFile::remove(path_ + QLatin1String(kDamagedSuffix) + QLatin1String(part));
  checkpoint();
}

// Called by deleteAllRows while it still holds exclusive(). Runs VACUUM and then a truncating
// checkpoint, and throws on failure.
void BoxBase::checkpoint() {
  requireOpen();
  // Rebuilding the file drops free pages that older versions (without
  // secure_delete) left holding deleted rows.
  exec("VACUUM");
  // Copies the log into the database and cuts the "-wal" file to nothing:
  // the log still holds the pages as they were before the delete.
  int logFrames = -1, copied = -1;
  // logFrames and copied receive frame counts that are not used.
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copied);
  if (rc != SQLITE_OK) throw BoxError("box " + name_ + ": checkpoint failed: " + sqlite3_errmsg(db_));
}

// Links the object to this box under key so that save() can write it back. detach clears box_,
// after which save() returns false.
void BoxBase::attach(BoxObject& object, const std::string& key) {
  object.box_ = this;
  object.key_ = key;
}

void BoxBase::detach(BoxObject& object) { object.box_ = nullptr; }

// Each row must carry kTextValueTypeId and a body holding exactly one text value. Any row that
// fails is set aside with the reason rather than failing the open.
std::shared_ptr<TextBox> TextBox::open(const QString& dir, const std::string& name) {
  std::shared_ptr<TextBox> box(new TextBox(name));
  box->openFile(dir);
  for (const Row& row : box->readRows()) {
    try {
      if (row.typeId != kTextValueTypeId) throw BoxFormatError("unexpected type id " + std::to_string(row.typeId));
      BoxReader reader(row.body.data(), row.body.size());
      BoxValue v = reader.readValue();
      // Trailing bytes after the value are treated as damage too.
      if (!reader.atEnd() || !std::holds_alternative<std::string>(v)) throw BoxFormatError("not a text value");
      box->values_[row.key] = std::get<std::string>(v);
    } catch (const std::exception& e) {
      box->setAside(row, e.what());
    }
  }
  return box;
}

TextBox::~TextBox() { close(); }

std::optional<std::string> TextBox::get(const std::string& key) const {
  requireOpen();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> TextBox::keys() const {
  requireOpen();
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}

// Encoding first means text that is too long throws before anything is queued or changed in
// memory. Memory is updated right after queueing, so get sees the value before it is committed.
void TextBox::put(const std::string& key, const std::string& value) {
  std::vector<uint8_t> body;
  writeBoxValue(body, value);
  putRow(key, body);
  values_[key] = value;
}

void TextBox::remove(const std::string& key) {
  deleteRow(key);
  values_.erase(key);
}

// deleteAllRows throws on failure, so values_ is cleared only after the disk was emptied.
void TextBox::clear() {
  deleteAllRows();
  values_.clear();
}

// ---- BoxStore --------------------------------------------------------------

namespace {
// Holds the home folder for new boxes, the registered type ids, and the open boxes by name. Boxes
// are held as weak pointers, so the registry alone does not keep a box alive.
struct StoreState {
  QString home;
  std::set<int> adapters;
  std::map<std::string, std::weak_ptr<BoxBase>> boxes;
};
StoreState& store() {
  static StoreState s;
  return s;
}
}  // namespace

void BoxStore::setHome(const QString& dir) { store().home = dir; }
QString BoxStore::home() { return store().home; }
// "upload_queue" becomes "upload_queue.db".
QString BoxStore::boxFileName(const std::string& boxName) { return QString::fromStdString(boxName) + ".db"; }

bool BoxStore::isAdapterRegistered(int typeId) { return store().adapters.count(typeId) > 0; }
// Registering the same type id twice throws, so callers check isAdapterRegistered first.
void BoxStore::registerAdapter(int typeId) {
  if (!store().adapters.insert(typeId).second)
    throw BoxError("an adapter is already registered for type id " + std::to_string(typeId));
}

void BoxStore::requireHome() {
  if (store().home.isEmpty()) throw BoxError("the box store home is not set");
}

// Returns the open box of that name, or null. Expired or closed entries are erased on the way.
std::shared_ptr<BoxBase> BoxStore::openBox(const std::string& name) {
  auto it = store().boxes.find(name);
  if (it == store().boxes.end()) return nullptr;
  auto box = it->second.lock();
  if (!box || !box->isOpen()) {
    store().boxes.erase(it);
    return nullptr;
  }
  return box;
}

void BoxStore::remember(const std::string& name, std::shared_ptr<BoxBase> box) { store().boxes[name] = box; }

// Reuses an open TextBox of that name; otherwise opens one under home and records it. requireHome
// throws if no home has been set.
std::shared_ptr<TextBox> BoxStore::openTextBox(const std::string& name) {
  if (auto existing = std::dynamic_pointer_cast<TextBox>(openBox(name))) return existing;
  requireHome();
  auto box = TextBox::open(home(), name);
  remember(name, box);
  return box;
}

// Tries every open box, even after one fails, and throws a single BoxError joining the failures
// with "; ".
void BoxStore::checkpointAll() {
  std::string failed;
  for (auto& [name, weak] : store().boxes) {
    auto box = weak.lock();
    if (!box || !box->isOpen()) continue;
    try {
      box->checkpoint();
    } catch (const std::exception& e) {
      if (!failed.empty()) failed += "; ";
      failed += e.what();
    }
  }
  if (!failed.empty()) throw BoxError(failed);
}

// Boxes still held elsewhere are closed too; their holders keep the objects, but isOpen() turns
// false and usable() then throws.
void BoxStore::closeAll() {
  for (auto& [name, weak] : store().boxes)
    if (auto box = weak.lock()) box->close();
  store().boxes.clear();
}

void BoxStore::resetForTesting() {
  closeAll();
  store().home.clear();
  store().adapters.clear();
}

namespace {
// Errors, including a missing file, are ignored through the error_code.
void removeQuietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}
// Syncing the directory makes a rename inside it durable.
void fsyncPath(const std::filesystem::path& p, bool directory) {
  const int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) throw BoxError("cannot open " + p.string() + " to sync it");
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw BoxError("cannot sync " + p.string());
}
}  // namespace

// Copies an old box file to its new place once. It returns false if there is no source or the
// destination already exists, and true after copying. The copy goes to a temp name, is checked,
// synced and then renamed, so dst is either absent or complete; any failure removes the temp files
// and throws.
bool copyLegacyBoxFile(const QString& from, const QString& to) {
  namespace fs = std::filesystem;
  const fs::path src(QFile::encodeName(from).toStdString());
  const fs::path dst(QFile::encodeName(to).toStdString());
  if (!fs::exists(src) || fs::exists(dst)) return false;
  fs::create_directories(dst.parent_path());
  const fs::path tmp = dst.string() + ".copying";
  auto cleanTemp = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) removeQuietly(tmp.string() + suffix);
  };
  cleanTemp();  // a copy cut short by an earlier crash

  // The database API reads a consistent snapshot, including anything still
  // in the old file's write-ahead log, which a plain file copy would miss.
  sqlite3* in = nullptr;
  sqlite3* out = nullptr;
  std::string error;
  if (sqlite3_open_v2(src.c_str(), &in, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = in ? sqlite3_errmsg(in) : "cannot open the legacy file";
  } else if (sqlite3_open_v2(tmp.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    error = out ? sqlite3_errmsg(out) : "cannot create the copy";
  } else {
    // DELETE journal mode keeps the copy in one file, with no -wal file left beside it when it is
    // renamed.
    sqlite3_exec(out, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    sqlite3_backup* b = sqlite3_backup_init(out, "main", in, "main");
    if (!b) {
      error = sqlite3_errmsg(out);
    } else {
      // -1 copies every page in a single step.
      const int rc = sqlite3_backup_step(b, -1);
      sqlite3_backup_finish(b);
      if (rc != SQLITE_DONE) error = sqlite3_errstr(rc);
    }
    if (error.empty()) {
      // The copy must be a readable box before it takes the real name.
      char* err = nullptr;
      // Fails when the copy has no records table.
      if (sqlite3_exec(out, "SELECT count(*) FROM records", nullptr, nullptr, &err) != SQLITE_OK) {
        error = err ? err : "not a box file";
        sqlite3_free(err);
      }
    }
  }
  if (in) sqlite3_close_v2(in);
  if (out) sqlite3_close_v2(out);
  if (!error.empty()) {
    cleanTemp();
    throw BoxError("legacy copy failed: " + error);
  }
  try {
    fsyncPath(tmp, false);
    fs::rename(tmp, dst);
    fsyncPath(dst.parent_path(), true);
  } catch (...) {
    cleanTemp();
    throw;
  }
  return true;
}

// ---- Storage classes -------------------------------------------------------

namespace {
// Each is set by its storage's initialize() and stays empty until then.
std::shared_ptr<ChunkBox> g_chunkBox;
std::shared_ptr<SessionBox> g_sessionBox;
std::shared_ptr<TextBox> g_voiceNoteBox;
std::shared_ptr<TextBox> g_durationBox;
QString g_legacyDocsDir;

// Throws std::runtime_error with the given message when the box was never opened or has been
// closed, for example after BoxStore::closeAll.
template <typename Box>
Box& usable(const std::shared_ptr<Box>& box, const char* notInitialized) {
  if (!box || !box->isOpen()) throw std::runtime_error(notInitialized);
  return *box;
}

void logError(const std::string& prefix, const std::exception& e) { logLine(prefix + e.what()); }
// Mark keys are a fixed prefix followed by the session id, so session s1 uses acked_through_ms_s1.
std::string ackedMarkKey(const std::string& sessionId) { return "acked_through_ms_" + sessionId; }
std::string partialChunkKey(const std::string& sessionId) { return "acked_partial_chunk_ms_" + sessionId; }
std::string partialBytesKey(const std::string& sessionId) { return "acked_partial_bytes_" + sessionId; }
std::string partialFrameKey(const std::string& sessionId) { return "acked_partial_after_frame_ms_" + sessionId; }
}  // namespace

// -- UploadQueueStorage

ChunkBox& UploadQueueStorage::box() {
  return usable(g_chunkBox, "Upload queue storage not initialized. Call initialize() first.");
}

void UploadQueueStorage::setLegacyDocumentsDir(const QString& dir) { g_legacyDocsDir = dir; }

// The legacy copy runs before the box is opened, so the box finds the copied file. Copy errors are
// swallowed, and the type-id check lets a second call pass without throwing. Apart from the catch
// blocks, the body finishes before co_return without suspending.
QCoro::Task<> UploadQueueStorage::initialize() {
  try {
    const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (support.isEmpty()) throw BoxError("no application-support folder");
    try {
      const QString docs = g_legacyDocsDir.isEmpty()
                               ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                               : g_legacyDocsDir;
      const QString name = BoxStore::boxFileName("upload_queue");
      // copyLegacyBoxFile does nothing once the destination exists, so this is a no-op on later
      // runs.
      if (!docs.isEmpty()) copyLegacyBoxFile(docs + "/" + name, support + "/" + name);
    } catch (...) {
      // Without the old queue the store starts from what the support folder holds.
    }
    // openTextBox and the other openers take their folder from this home.
    BoxStore::setHome(support);
    if (!BoxStore::isAdapterRegistered(ChunkMetadataAdapter::typeId))
      BoxStore::registerAdapter(ChunkMetadataAdapter::typeId);
    g_chunkBox = BoxStore::openRecordBox<ChunkMetadata, ChunkMetadataAdapter>("upload_queue");
    logLine("✅ Upload queue storage initialized (" + std::to_string(g_chunkBox->length()) + " items)");
  } catch (const std::exception& e) {
    logError("❌ Error initializing upload queue storage: ", e);
    throw;
  }
  co_return;
}

QCoro::Task<> UploadQueueStorage::addChunk(std::shared_ptr<ChunkMetadata> chunk) {
  // Stored in memory at once; the disk gets it with the rest of this turn's
  // writes (a failure there is logged by the box).
  try {
    // chunkId is the key, so adding a chunk with an existing id replaces the stored one.
    box().put(chunk->chunkId, chunk);
    logLine(lcStorage(), LogLevel::debug, "💾 Saved chunk to queue: " + chunk->chunkId);
  } catch (const std::exception& e) {
    logError("❌ Error saving chunk to queue: ", e);
    throw;
  }
  co_return;
}

std::optional<int64_t> UploadQueueStorage::ackedThrough(const std::string& sessionId) {
  return box().mark(ackedMarkKey(sessionId));
}

void UploadQueueStorage::stageAckedThrough(const std::string& sessionId, int64_t ms) {
  box().stageMark(ackedMarkKey(sessionId), ms);
}

// Removes the acked mark and the partial marks that exist, queueing a delete for each.
void UploadQueueStorage::removeAckedThrough(const std::string& sessionId) {
  box().removeMark(ackedMarkKey(sessionId));
  for (const auto& key : {partialChunkKey(sessionId), partialBytesKey(sessionId), partialFrameKey(sessionId)})
    if (box().mark(key)) box().removeMark(key);
}

// All three partial marks must be present; if any one is missing, the result is nullopt.
std::optional<UploadQueueStorage::AckedPartial> UploadQueueStorage::ackedPartial(const std::string& sessionId) {
  auto& b = box();
  const auto chunk = b.mark(partialChunkKey(sessionId));
  const auto bytes = b.mark(partialBytesKey(sessionId));
  const auto frame = b.mark(partialFrameKey(sessionId));
  if (!chunk || !bytes || !frame) return std::nullopt;
  return AckedPartial{*chunk, *bytes, *frame};
}

void UploadQueueStorage::stageAckedPartial(const std::string& sessionId, int64_t chunkStampMs, int64_t bytes,
                                           int64_t afterFrameMs) {
  auto& b = box();
  b.stageMark(partialChunkKey(sessionId), chunkStampMs);
  b.stageMark(partialBytesKey(sessionId), bytes);
  b.stageMark(partialFrameKey(sessionId), afterFrameMs);
}

bool UploadQueueStorage::isOpen() { return g_chunkBox && g_chunkBox->isOpen(); }

QCoro::Task<> UploadQueueStorage::committed() {
  // Holding a copy keeps the box alive for the wait even if g_chunkBox is replaced. Storage that
  // was never initialized completes at once.
  if (auto held = g_chunkBox) {
    auto done = held->committed();
    co_await std::move(done);
  }
}

void UploadQueueStorage::flushForTesting() {
  if (g_chunkBox) g_chunkBox->flushWrites();
  if (g_sessionBox) g_sessionBox->flushWrites();
}

// An unknown id does nothing. save() returning false means the chunk object is no longer attached
// to a box. Errors are logged and not rethrown.
QCoro::Task<> UploadQueueStorage::updateChunkStatus(std::string chunkId, ChunkStatus status) {
  try {
    if (auto chunk = box().get(chunkId)) {
      chunk->status = status;
      if (!chunk->save()) throw BoxError("chunk " + chunkId + " is no longer stored");
      logLine(lcStorage(), LogLevel::debug, "📝 Updated chunk " + chunkId + " status to " + toString(status));
    }
  } catch (const std::exception& e) {
    logError("❌ Error updating chunk status: ", e);
  }
  co_return;
}

QCoro::Task<> UploadQueueStorage::updateChunkRetryCount(std::string chunkId, int64_t retryCount) {
  try {
    if (auto chunk = box().get(chunkId)) {
      chunk->retryCount = retryCount;
      if (!chunk->save()) throw BoxError("chunk " + chunkId + " is no longer stored");
      logLine(lcStorage(), LogLevel::debug, "📝 Updated chunk " + chunkId + " retry count to " + std::to_string(retryCount));
    }
  } catch (const std::exception& e) {
    logError("❌ Error updating chunk retry count: ", e);
  }
  co_return;
}

QCoro::Task<> UploadQueueStorage::removeChunk(std::string chunkId) {
  try {
    box().remove(chunkId);
    logLine(lcStorage(), LogLevel::debug, "🗑️ Removed chunk from queue: " + chunkId);
  } catch (const std::exception& e) {
    logError("❌ Error removing chunk from queue: ", e);
  }
  co_return;
}

QCoro::Task<> UploadQueueStorage::removeChunksForSession(std::string sessionId) {
  try {
    std::vector<std::string> ids;
    // Ids are collected first, so the removals below do not change the values being iterated.
    // Failures are logged and swallowed, unlike in removeChunksForSessionAtomically.
    for (const auto& c : box().values())
      if (c->sessionId == sessionId) ids.push_back(c->chunkId);
    for (const auto& id : ids) box().remove(id);
    logLine(lcStorage(), LogLevel::debug, "🗑️ Removed " + std::to_string(ids.size()) + " chunks for session " + sessionId);
  } catch (const std::exception& e) {
    logError("❌ Error removing chunks for session: ", e);
  }
  co_return;
}

// Uses removeAll and rethrows on failure, so the caller learns whether the removal happened; the
// count returned is the number of ids found.
QCoro::Task<size_t> UploadQueueStorage::removeChunksForSessionAtomically(std::string sessionId) {
  try {
    std::vector<std::string> ids;
    for (const auto& c : box().values())
      if (c->sessionId == sessionId) ids.push_back(c->chunkId);
    box().removeAll(ids);
    logLine(lcStorage(), LogLevel::debug, "🗑️ Removed " + std::to_string(ids.size()) + " chunks for session " + sessionId + " in one transaction");
    co_return ids.size();
  } catch (const std::exception& e) {
    logError("❌ Error removing chunks for session: ", e);
    throw;
  }
}

std::vector<std::shared_ptr<ChunkMetadata>> UploadQueueStorage::getAllChunks() {
  try {
    return box().values();
  } catch (const std::exception& e) {
    logError("❌ Error getting chunks from queue: ", e);
    return {};
  }
}

std::vector<std::shared_ptr<ChunkMetadata>> UploadQueueStorage::getChunksForSession(const std::string& sessionId) {
  try {
    std::vector<std::shared_ptr<ChunkMetadata>> out;
    for (auto& c : box().values())
      if (c->sessionId == sessionId) out.push_back(c);
    return out;
  } catch (const std::exception& e) {
    logError("❌ Error getting chunks for session: ", e);
    return {};
  }
}

QCoro::Task<> UploadQueueStorage::clearAll() {
  try {
    box().clear();
    logLine("🗑️ Cleared all chunks from queue");
  } catch (const std::exception& e) {
    logError("❌ Error clearing queue: ", e);
  }
  co_return;
}

// -- SessionMetadataStorage

SessionBox& SessionMetadataStorage::box() {
  return usable(g_sessionBox, "Session metadata storage not initialized. Call initialize() first.");
}

QCoro::Task<> SessionMetadataStorage::initialize() {
  try {
    if (!BoxStore::isAdapterRegistered(SessionMetadataAdapter::typeId))
      BoxStore::registerAdapter(SessionMetadataAdapter::typeId);
    g_sessionBox = BoxStore::openRecordBox<SessionMetadata, SessionMetadataAdapter>("session_metadata");
    logLine("✅ Session metadata storage initialized (" + std::to_string(g_sessionBox->length()) + " sessions)");
  } catch (const std::exception& e) {
    logError("❌ Error initializing session metadata storage: ", e);
    throw;
  }
  co_return;
}

QCoro::Task<> SessionMetadataStorage::saveSession(std::shared_ptr<SessionMetadata> session) {
  try {
    box().put(session->sessionId, session);
    logLine(lcStorage(), LogLevel::debug, "💾 Saved session metadata: " + session->sessionId);
  } catch (const std::exception& e) {
    logError("❌ Error saving session metadata: ", e);
    throw;
  }
  co_return;
}

QCoro::Task<> SessionMetadataStorage::committed() {
  if (auto held = g_sessionBox) {
    auto done = held->committed();
    co_await std::move(done);
  }
}

std::shared_ptr<SessionMetadata> SessionMetadataStorage::getSession(const std::string& sessionId) {
  try {
    return box().get(sessionId);
  } catch (const std::exception& e) {
    logError("❌ Error getting session metadata: ", e);
    return nullptr;
  }
}

std::shared_ptr<SessionMetadata> SessionMetadataStorage::getActiveSession() {
  try {
    std::shared_ptr<SessionMetadata> newest;
    for (auto& s : box().values()) {
      if (s->endEventSent) continue;
      // The newest session by createdAt among those whose END event was not sent. Ties keep the
      // first one met, and the result is null when there is none.
      if (!newest || s->createdAt > newest->createdAt) newest = s;
    }
    return newest;
  } catch (const std::exception& e) {
    logError("❌ Error getting active session: ", e);
    return nullptr;
  }
}

std::vector<std::shared_ptr<SessionMetadata>> SessionMetadataStorage::getAllSessions() {
  try {
    return box().values();
  } catch (const std::exception& e) {
    logError("❌ Error getting sessions: ", e);
    return {};
  }
}

// Sessions whose END event was sent but whose acknowledgement has not arrived.
std::vector<std::shared_ptr<SessionMetadata>> SessionMetadataStorage::getPendingSessions() {
  try {
    std::vector<std::shared_ptr<SessionMetadata>> out;
    for (auto& s : box().values())
      if (s->endEventSent && !s->endEventAckReceived) out.push_back(s);
    return out;
  } catch (const std::exception& e) {
    logError("❌ Error getting pending sessions: ", e);
    return {};
  }
}

namespace {
// Fetches the session, applies `change`, saves and logs `line(session)`;
// an absent key does nothing and logs nothing. The lines come with every
// chunk file of a recording: debug.
template <typename Change, typename Line>
void updateSession(SessionBox& box, const std::string& id, Change change, Line line) {
  auto s = box.get(id);
  if (!s) return;
  change(*s);
  // false means the object is no longer attached to a box; the throw skips the log line, and the
  // caller logs the error.
  if (!s->save()) throw BoxError("session " + id + " is no longer stored");
  logLine(lcStorage(), LogLevel::debug, line(*s));
}
}  // namespace

QCoro::Task<> SessionMetadataStorage::incrementTotalChunks(std::string id) {
  try {
    updateSession(
        box(), id, [](SessionMetadata& s) { ++s.totalChunks; },
        [&](SessionMetadata& s) {
          return "📝 Incremented session " + id + " totalChunks to " + std::to_string(s.totalChunks);
        });
  } catch (const std::exception& e) {
    logError("❌ Error incrementing total chunks: ", e);
  }
  co_return;
}

QCoro::Task<> SessionMetadataStorage::incrementChunksStoredCount(std::string id) {
  try {
    updateSession(
        box(), id,
        [](SessionMetadata& s) {
          ++s.chunksStoredCount;
          // Stamped with each stored chunk, so endTime is the time of the last stored chunk.
          s.endTime = appClock().nowLocal();
        },
        [&](SessionMetadata& s) {
          return "📝 Incremented session " + id + " chunks stored count to " + std::to_string(s.chunksStoredCount) +
                 ", endTime: " + isoLocal(s.endTime);
        });
  } catch (const std::exception& e) {
    logError("❌ Error incrementing chunks stored count: ", e);
  }
  co_return;
}

QCoro::Task<> SessionMetadataStorage::updateChunksStoredCount(std::string id, int64_t count) {
  try {
    updateSession(
        box(), id, [&](SessionMetadata& s) { s.chunksStoredCount = count; },
        [&](SessionMetadata&) {
          return "📝 Updated session " + id + " chunks stored count to " + std::to_string(count);
        });
  } catch (const std::exception& e) {
    logError("❌ Error updating chunks stored count: ", e);
  }
  co_return;
}

QCoro::Task<> SessionMetadataStorage::updateElapsedSeconds(std::string id, int64_t seconds) {
  try {
    updateSession(
        box(), id, [&](SessionMetadata& s) { s.elapsedSeconds = seconds; },
        [&](SessionMetadata&) {
          return "📝 Updated session " + id + " elapsedSeconds to " + std::to_string(seconds);
        });
  } catch (const std::exception& e) {
    logError("❌ Error updating elapsedSeconds: ", e);
  }
  co_return;
}

QCoro::Task<> SessionMetadataStorage::updateEndTime(std::string id, QDateTime endTime) {
  try {
    updateSession(
        box(), id, [&](SessionMetadata& s) { s.endTime = endTime; },
        [&](SessionMetadata&) { return "📝 Updated session " + id + " endTime to " + isoLocal(endTime); });
  } catch (const std::exception& e) {
    logError("❌ Error updating endTime: ", e);
  }
  co_return;
}

QCoro::Task<> SessionMetadataStorage::markEndEventSent(std::string id) {
  try {
    updateSession(
        box(), id, [](SessionMetadata& s) { s.endEventSent = true; },
        [&](SessionMetadata&) { return "📝 Marked END event sent for session " + id; });
  } catch (const std::exception& e) {
    logError("❌ Error marking END event sent: ", e);
  }
  co_return;
}

QCoro::Task<> SessionMetadataStorage::markEndEventAckReceived(std::string id) {
  try {
    updateSession(
        box(), id, [](SessionMetadata& s) { s.endEventAckReceived = true; },
        [&](SessionMetadata&) { return "📝 Marked END event ACK received for session " + id; });
  } catch (const std::exception& e) {
    logError("❌ Error marking END event ACK received: ", e);
  }
  co_return;
}

QCoro::Task<> SessionMetadataStorage::removeSession(std::string id) {
  try {
    box().remove(id);
    logLine(lcStorage(), LogLevel::debug, "🗑️ Removed session metadata: " + id);
  } catch (const std::exception& e) {
    logError("❌ Error removing session metadata: ", e);
  }
  co_return;
}

QCoro::Task<> SessionMetadataStorage::clearAll() {
  try {
    box().clear();
    logLine("🗑️ Cleared all session metadata");
  } catch (const std::exception& e) {
    logError("❌ Error clearing session metadata: ", e);
  }
  co_return;
}

// -- The two boxes that are only opened and emptied

TextBox& VoiceNoteDataStorage::box() {
  return usable(g_voiceNoteBox, "Voice note data storage not initialized. Call initialize() first.");
}

// openTextBox needs the home folder, which UploadQueueStorage::initialize sets.
QCoro::Task<> VoiceNoteDataStorage::initialize() {
  try {
    g_voiceNoteBox = BoxStore::openTextBox("voice_note_data");
    logLine("✅ Voice note data storage initialized (" + std::to_string(g_voiceNoteBox->length()) + " sessions)");
  } catch (const std::exception& e) {
    logError("❌ Error initializing voice note data storage: ", e);
    throw;
  }
  co_return;
}

QCoro::Task<> VoiceNoteDataStorage::clearAll() {
  try {
    box().clear();
    logLine("🗑️ Cleared all voice note data");
  } catch (const std::exception& e) {
    logError("❌ Error clearing voice note data: ", e);
  }
  co_return;
}

TextBox& SessionDurationStorage::box() {
  return usable(g_durationBox, "Session duration storage not initialized. Call initialize() first.");
}

// Like the voice-note box, it needs the home folder already set.
QCoro::Task<> SessionDurationStorage::initialize() {
  try {
    g_durationBox = BoxStore::openTextBox("session_durations");
    logLine("✅ Session duration storage initialized");
  } catch (const std::exception& e) {
    logError("❌ Error initializing session duration storage: ", e);
    throw;
  }
  co_return;
}

QCoro::Task<> SessionDurationStorage::clearAll() {
  try {
    box().clear();
    logLine("🗑️ Cleared all session durations");
  } catch (const std::exception& e) {
    logError("❌ Error clearing session durations: ", e);
  }
  co_return;
}

}  // namespace norvo

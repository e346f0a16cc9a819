/*
 * Keeps reports in one SQLite file over a single connection that ingest, rollups, retention and
 * reads share under one mutex. openSqliteStore builds the object and runs open, which prepares the
 * file, the connection, the schema and the insert statement; the other public calls need that to
 * have succeeded. Those calls take the mutex, and apart from insertBatch they hand the object
 * itself to the shared SQL functions, which call back into the private overrides.
 */
#include "store/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/sys.h"
#include "base/text.h"
#include "store/read_queries.h"
#include "store/report_fields.h"
#include "store/rollup.h"
#include "store/schema.h"

namespace tormel::collector {
namespace {

// Rows of one retention DELETE, each its own transaction: a few
// milliseconds of the write lock, so that the writer's group commits come
// in between and wait at most that long.
constexpr std::size_t kDeleteBatchRows = 2000;

// Rollups of several processes on one file take the write lock in turn.
const rollupSql kRollupSql{"BEGIN IMMEDIATE"};

constexpr std::string_view insertSql =
    "INSERT INTO reports (device_id, reported_at, reported_at_s, total_bytes, available_bytes, "
    "received_day) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING";

// The data's own faults; everything else (busy, full, I/O, read-only, a
// damaged file) is the database's state and may pass.
bool isDataFault(int code) {
  // With extended codes on, the low byte still holds the primary code: SQLITE_CONSTRAINT_CHECK is
  // 275, and 275 & 0xff is 19, SQLITE_CONSTRAINT. Without the mask a failed check would pass for a
  // database that is unavailable.
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

// The directories up to path's, each made 0700 where it is missing.
Status makeParentDirectories(const std::string& path) {
  const auto slash = path.rfind('/');
  // A bare file name or a parent that is the root needs no directory, which also ends the
  // recursion.
  if (slash == std::string::npos || slash == 0) {
    return {};
  }
  const std::string parent = path.substr(0, slash);
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0) {
    return {};
  }
  // Ancestors come first: for /a/b/c.db with neither directory there, the nested call makes /a,
  // then this one makes /a/b.
  TORMEL_TRY(makeParentDirectories(parent));
  if (auto made = sys::makeDirectory(parent, 0700);
      !made.ok() && !sys::isTaken(made.error().code)) {
    return unavailableError(made.error().text);
  }
  return {};
}

// The bases whose methods run SQL without locking are private, so a holder of the reportStore
// cannot reach them past the mutex.
class sqliteStore final : public reportStore, private retentionSession, private rowSource {
 public:
  explicit sqliteStore(std::string path) : path_(std::move(path)) {}
  sqliteStore(const sqliteStore&) = delete;
  sqliteStore& operator=(const sqliteStore&) = delete;

  ~sqliteStore() override {
    // The statement goes before its connection. Both calls accept null, so a store whose open
    // failed half way is destroyed the same way.
    sqlite3_finalize(insert_);
    sqlite3_close_v2(db_);
  }

  // Takes no lock, as the store is not handed out until this returns. An early return leaves what
  // was opened to the destructor.
  Status open(const sqliteOptions& options) {
    TORMEL_TRY(makeParentDirectories(path_));
    // Made here, not by SQLite, so that it is born private whatever the
    // umask; SQLite gives its -wal and -shm files the same mode.
    auto file = sys::open(path_, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!file.ok()) {
      return unavailableError(file.error().text);
    }
    // O_NOFOLLOW still lets a FIFO or device through. fstat asks about the descriptor, so the
    // answer is for the very file opened.
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return unavailableError(fmt::format("open {}: not a regular file", path_));
    }
    // Without SQLITE_OPEN_CREATE, SQLite can only open the file made above, never make one with a
    // mode of its own.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    if (int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr); rc != SQLITE_OK) {
      return failure(rc, "open");
    }
    sqlite3_extended_result_codes(db_, 1);
    // The file comes from outside the process: no schema of its may run
    // functions with side effects, nor may SQL damage it on purpose.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Set before the first statement that may meet another connection's lock, the switch to WAL
    // included.
    sqlite3_busy_timeout(db_, static_cast<int>(options.busyTimeout.count()));
    TORMEL_TRY_ASSIGN(auto mode, queryText("PRAGMA journal_mode = WAL"));
    if (mode != "wal") {
      return unavailableError(
          fmt::format("sqlite {}: WAL mode refused (journal mode {})", path_, mode));
    }
    // In WAL mode NORMAL would flush only at checkpoints, and a power cut could lose batches
    // already reported as stored.
    TORMEL_TRY(execute("PRAGMA synchronous = FULL"));
    TORMEL_TRY(execute("PRAGMA foreign_keys = ON"));
    // A damaged page fails its read rather than going further.
    TORMEL_TRY(execute("PRAGMA cell_size_check = ON"));
    TORMEL_TRY(migrate(
        *this, sqlDialect::sqlite,
        {"BEGIN IMMEDIATE",
         "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'schema_version'"}));
    // A trigger or view would run SQL of the file's own at every insert.
    TORMEL_TRY_ASSIGN(
        auto foreign,
        queryText("SELECT name FROM sqlite_schema WHERE type IN ('trigger', 'view') LIMIT 1"));
    if (!foreign.empty()) {
      return unavailableError(fmt::format(
          "sqlite {}: the database holds a trigger or view this collector did not make ({})", path_,
          text::clipped(foreign, 64)));
    }
    // Prepared only after migrate, since preparing needs the reports table to exist.
    if (int rc = sqlite3_prepare_v3(db_, insertSql.data(), static_cast<int>(insertSql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &insert_, nullptr);
        rc != SQLITE_OK) {
      return failure(rc, "prepare");
    }
    return {};
  }

  // One prepared single-row insert stepped per report inside one
  // transaction: the commit is the batch's one flush, and sqlite3_changes
  // after each step says exactly whether that report was stored.
  Result<std::vector<insertOutcome>> insertBatch(std::span<const ramReport> reports) override {
    std::lock_guard lock(mu_);
    // Checked before the transaction begins, so a report without a valid day fails the batch with
    // nothing to roll back.
    for (const auto& report : reports) {
      TORMEL_TRY(reportDay(report));
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::string receivedDay = dayOf(now.count());
    // Takes the write lock at once, so the wait for another writer happens here and not at the
    // first insert.
    TORMEL_TRY(execute("BEGIN IMMEDIATE"));
    std::vector<insertOutcome> outcomes;
    outcomes.reserve(reports.size());
    for (const auto& report : reports) {
      // SQLITE_STATIC makes no copy: the report's strings and receivedDay must stay unchanged
      // until the bindings are cleared below.
      sqlite3_bind_text(insert_, 1, report.deviceId.data(),
                        static_cast<int>(report.deviceId.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert_, 2, report.reportedAt.data(),
                        static_cast<int>(report.reportedAt.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 3, report.reportedAtSeconds);
      // Counts from 2^63 up are stored as negative numbers, 2^64 - 1 as -1, which the table's
      // checks allow for.
      sqlite3_bind_int64(insert_, 4, asStoredInteger(report.totalBytes));
      sqlite3_bind_int64(insert_, 5, asStoredInteger(report.availableBytes));
      sqlite3_bind_text(insert_, 6, receivedDay.data(), static_cast<int>(receivedDay.size()),
                        SQLITE_STATIC);
      const int rc = sqlite3_step(insert_);
      // Reset and cleared on failure too, so that the next batch finds the statement ready to
      // bind.
      sqlite3_reset(insert_);
      sqlite3_clear_bindings(insert_);
      if (rc != SQLITE_DONE) {
        // The message is taken before rolling back, because ROLLBACK replaces the connection's
        // last error.
        Error error = failure(rc, "insert");
        rollBack();
        return error;
      }
      // DO NOTHING covers only the key conflict, leaving 0 changes; a key twice in one batch gives
      // stored, then duplicate. A failed CHECK is still an error and fails the whole batch.
      outcomes.push_back(sqlite3_changes(db_) == 1 ? insertOutcome::stored
                                                   : insertOutcome::duplicate);
    }
    // A COMMIT that fails can leave the transaction open, and the next BEGIN would then be
    // refused.
    if (auto committed = execute("COMMIT"); !committed.ok()) {
      rollBack();
      return committed.takeError();
    }
    return outcomes;
  }

  // Retention and rollups.
  Status rollUp(std::string_view day) override {
    std::lock_guard lock(mu_);
    // The false that rollUpDay gives for a sealed day is dropped, so that case counts as success.
    TORMEL_TRY(rollUpDay(*this, kRollupSql, day, rollupKind::refresh));
    return {};
  }

  Result<std::uint64_t> sealDaysBefore(std::string_view firstOpenDay) override {
    std::lock_guard lock(mu_);
    // Qualified because the member of the same name hides the free function.
    return collector::sealDaysBefore(*this, kRollupSql, firstOpenDay);
  }

  Result<pruneResult> prune(std::string_view firstKeptDay) override {
    std::lock_guard lock(mu_);
    pruneResult result;
    // Sealing comes first, and its failure returns before any row is deleted. The mutex is held
    // throughout, so only other connections get in between the delete batches.
    TORMEL_TRY_ASSIGN(result.daysRolledUp,
                      collector::sealDaysBefore(*this, kRollupSql, firstKeptDay));
    TORMEL_TRY_ASSIGN(result.rowsDeleted,
                      deleteReportsBefore(*this, firstKeptDay, kDeleteBatchRows));
    return result;
  }

  // The read side.
  Result<std::vector<dayAggregates>> readAggregates(std::string_view firstDay,
                                                    std::string_view lastDay) override {
    std::lock_guard lock(mu_);
    return readAggregatesWith(*this, firstDay, lastDay);
  }
  Result<std::uint64_t> devicesSince(std::int64_t seconds) override {
    std::lock_guard lock(mu_);
    return devicesSinceWith(*this, seconds);
  }

  Result<storeDescription> describe() override {
    std::lock_guard lock(mu_);
    return describeWith(*this, "sqlite");
  }

 private:
  Error failure(int rc, std::string_view what) const {
    // Must run before any other call on the connection, which could replace the message. A null
    // db_ means SQLite could not even allocate the handle.
    std::string text = fmt::format("sqlite {}: {}: {}", path_, what,
                                   db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    return isDataFault(rc) ? rejectedError(std::move(text)) : unavailableError(std::move(text));
  }

  void rollBack() {
    // After some errors, such as a full disk, SQLite may already have rolled back by itself;
    // autocommit is then on again and there is nothing to undo.
    if (sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  Status execute(const std::string& sql) override {
    // sqlite3_exec runs every statement in the string, as the migrations need, and result rows are
    // dropped.
    if (int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
      return failure(rc, "exec");
    }
    return {};
  }

  // Runs sql and hands its first row's first column to take.
  template <class Take>
  Status queryFirst(const std::string& sql, Take take) {
    sqlite3_stmt* statement = nullptr;
    if (int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr); rc != SQLITE_OK) {
      return failure(rc, "prepare");
    }
    // Steps once. Without a row take is not called, so the caller's initial value stands: nullopt
    // in queryNumber, empty text in queryText.
    const int rc = sqlite3_step(statement);
    Status status;
    if (rc == SQLITE_ROW) {
      take(statement);
    } else if (rc != SQLITE_DONE) {
      status = failure(rc, "query");
    }
    sqlite3_finalize(statement);
    return status;
  }

  Result<std::optional<std::int64_t>> queryNumber(const std::string& sql) override {
    std::optional<std::int64_t> number;
    TORMEL_TRY(
        queryFirst(sql, [&number](sqlite3_stmt* row) { number = sqlite3_column_int64(row, 0); }));
    return number;
  }

  // A real column as its shortest exact text, which SQLite's own text of it
  // (15 digits) is not.
  Result<std::vector<std::vector<std::string>>> queryRows(
      const std::string& sql, const std::vector<std::string>& parameters) override {
    sqlite3_stmt* statement = nullptr;
    if (int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr); rc != SQLITE_OK) {
      return failure(rc, "prepare");
    }
    // SQLite numbers parameters from 1, so parameters[0] binds to the first.
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      sqlite3_bind_text(statement, static_cast<int>(i + 1), parameters[i].data(),
                        static_cast<int>(parameters[i].size()), SQLITE_STATIC);
    }
    std::vector<std::vector<std::string>> rows;
    int rc = 0;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        // The type is asked before the text is fetched, since fetching may convert the value. A
        // double of 0.30000000000000004 keeps all its digits here, where 15 digits would give 0.3.
        if (sqlite3_column_type(statement, column) == SQLITE_FLOAT) {
          row.push_back(fmt::format("{}", sqlite3_column_double(statement, column)));
        } else if (const auto* chars = sqlite3_column_text(statement, column)) {
          row.emplace_back(reinterpret_cast<const char*>(chars),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        } else {
          // NULL becomes an empty string, which the caller cannot tell from empty text.
          row.emplace_back();
        }
      }
    }
    Status status;
    // An error part way discards the rows already read.
    if (rc != SQLITE_DONE) {
      status = failure(rc, "query");
    }
    sqlite3_finalize(statement);
    TORMEL_TRY(status);
    return rows;
  }

  Result<std::vector<deviceReading>> queryReadings(const std::string& sql) override {
    sqlite3_stmt* statement = nullptr;
    if (int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr); rc != SQLITE_OK) {
      return failure(rc, "prepare");
    }
    std::vector<deviceReading> readings;
    int rc = 0;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      // sql must select total_bytes first, then available_bytes; a stored -1 comes back as 2^64 -
      // 1.
      readings.push_back({fromStoredInteger(sqlite3_column_int64(statement, 0)),
                          fromStoredInteger(sqlite3_column_int64(statement, 1))});
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
      return failure(rc, "query");
    }
    return readings;
  }

  Result<std::uint64_t> executeCounting(const std::string& sql) override {
    TORMEL_TRY(execute(sql));
    // Counts the latest INSERT, UPDATE or DELETE, so other SQL would return an earlier statement's
    // count.
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
  }

  Result<std::string> queryText(const std::string& sql) {
    std::string text;
    TORMEL_TRY(queryFirst(sql, [&text](sqlite3_stmt* row) {
      if (const auto* chars = sqlite3_column_text(row, 0)) {
        // Copied here because finalizing the statement frees SQLite's buffer.
        text = reinterpret_cast<const char*>(chars);
      }
    }));
    return text;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  // Held across whole transactions, which SQLite's own per-call mutex does not cover. It is not
  // recursive, so the private overrides must not lock it.
  std::mutex mu_;
};

}  // namespace

Result<std::unique_ptr<reportStore>> openSqliteStore(const std::string& path,
                                                     const sqliteOptions& options) {
  auto store = std::make_unique<sqliteStore>(path);
  // On failure the unique_ptr destroys the half-opened store, which closes its connection.
  TORMEL_TRY(store->open(options));
  return std::unique_ptr<reportStore>(std::move(store));
}

}  // namespace tormel::collector

/*
 * Takes events in, stores them in the table logs, passes them on and serves and trims what is
 * stored. OnRaw (from the bus) and AddEventlog (from a caller) both let Form check the event
 * against the catalogue and then queue it in intake_, which hands batches to StoreBatch. That
 * writes the rows, then delivers the stored events to hub_, the bus and the waiting callers. lock_
 * keeps batch writes, list queries and deletions apart, while depsMutex_ guards just the db_ and
 * bus_ pointers. Until SetDB has supplied a database that is open, events are refused.
 */
#include "hub/runtime/eventlog/eventlog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <variant>

#include "hub/internal/utils/stringarray.hpp"
#include "hub/runtime/database/value.hpp"

namespace hub::eventlog {

// One row of the table logs.
struct LogRow {
  // Stays 0 until the row is created; StoreBatch reads the generated id from here after storing a
  // single row.
  int64_t ID = 0;
  database::TimePoint Timestamp{};
  std::string Message;
  std::string Severity;
  int64_t Code = 0;
  std::string Source;
  std::string SourceIP;
  utils::StringArray Variables;
};

// The order of the columns matters: InsertSql lists them as they stand here, and RowValues fills
// its slots by position. A column added or moved here needs the same change there, in kRowValues,
// in kColumns and in FromRow.
void DescribeRecord(database::RecordDesc<LogRow>& d) {
  d.Table("logs");
  d.Column("id", &LogRow::ID, database::kPrimaryKey | database::kAutoIncrement);
  d.Column("timestamp", &LogRow::Timestamp);
  d.Column("message", &LogRow::Message);
  d.Column("severity", &LogRow::Severity);
  d.Column("code", &LogRow::Code);
  d.Column("source", &LogRow::Source);
  d.Column("source_ip", &LogRow::SourceIP);
  d.Column("variables", &LogRow::Variables);
}

namespace {

using database::SqlText;
using database::SqlValue;

constexpr std::string_view kNotReady = "db is not ready";
constexpr std::string_view kNotInit = "db not init yet";
// FromRow decodes by position, so this order and the count of 8 given to the read in FindEventlog
// must match it.
constexpr std::string_view kColumns =
    R"("id", "timestamp", "message", "severity", "code", "source", "source_ip", "variables")";

std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The WHERE clause of a query, its values bound.
std::string Condition(const events::Criteria& c, std::vector<SqlValue>& args) {
  // The values are bound by position, so each part must append to args in the order in which its
  // question marks appear. The parts are joined with AND, the alternatives within one part with
  // OR.
  std::vector<std::string> parts;
  if (!c.Sources.empty()) {
    parts.push_back(fmt::format(R"("source" IN ({}))", Placeholders(c.Sources.size())));
    for (const auto& s : c.Sources) args.emplace_back(s);
  }
  if (!c.Severities.empty()) {
    parts.push_back(fmt::format(R"("severity" IN ({}))", Placeholders(c.Severities.size())));
    for (const auto& s : c.Severities) args.emplace_back(s);
  }
  // Categories and names share one OR group, so asking for category 10000 and name 20005 finds the
  // codes 10000 to 19999 and also 20005. Two separate parts would be joined with AND and find
  // nothing here.
  if (!c.Categories.empty() || !c.Names.empty()) {
    std::vector<std::string> any;
    for (int64_t category : c.Categories) {
      any.push_back(R"(("code" >= ? AND "code" < ?))");
      args.emplace_back(category);
      // Near the top of the range the sum would overflow a signed integer, so the upper end is
      // held at INT64_MAX.
      args.emplace_back(category > INT64_MAX - 10000 ? INT64_MAX : category + 10000);
    }
    for (int64_t name : c.Names) {
      any.push_back(R"("code" = ?)");
      args.emplace_back(name);
    }
    parts.push_back("(" + fmt::format("{}", fmt::join(any, " OR ")) + ")");
  }
  if (!c.Messages.empty()) {
    std::vector<std::string> any;
    for (const auto& m : c.Messages) {
      // The percent signs go into the bound value, not into the SQL, so the text is found anywhere
      // in the message.
      any.push_back(R"("message" LIKE ?)");
      args.emplace_back("%" + m + "%");
    }
    parts.push_back("(" + fmt::format("{}", fmt::join(any, " OR ")) + ")");
  }
  if (c.CreatedAfter) {
    // Despite the field's name this is an upper bound: events stored after the first page was read
    // stay out, as they would shift the offsets of the later pages.
    parts.push_back(R"("timestamp" <= ?)");
    // Times before the epoch (a paging cookie that was not a time) sort
    // before every stored text.
    args.emplace_back(*c.CreatedAfter < database::TimePoint{} ? std::string("0001-01-01T00:00:00.000000Z")
                                                              : database::FormatTime(*c.CreatedAfter));
  }
  if (parts.empty()) return "";
  return " WHERE " + fmt::format("{}", fmt::join(parts, " AND "));
}

// The request only picks among fixed keys, so none of its text enters the SQL. The direction
// applies to the chosen key, and equal keys come newest first. Ending on the unique id makes the
// order total; without it, rows with equal keys could change places between two pages and be shown
// twice or not at all.
std::string OrderBy(const events::Criteria& c) {
  const char* dir = c.Descending ? "DESC" : "ASC";
  std::string key;
  if (c.OrderBy == "id") {
    key = R"("id")";
  } else if (c.OrderBy == "name") {
    key = R"("code")";  // a name is a catalogue code
  } else if (c.OrderBy == "category") {
    key = R"(("code" / 10000))";  // a category is a block of 10000 codes
  } else if (c.OrderBy == "severity") {
    key = R"("severity")";
  }
  if (key.empty()) return fmt::format(R"( ORDER BY "timestamp" {0}, "id" {0})", dir);
  return fmt::format(R"( ORDER BY {} {}, "timestamp" DESC, "id" DESC)", key, dir);
}

// Rows per INSERT statement. A statement per row costs a step of the engine
// (and on PostgreSQL a round trip) per event; long statements cost more
// again, as SQLite looks each value's name up among those before it.
constexpr size_t kRowsPerStatement = 16;

// The INSERT of `rows` rows (1 to kRowsPerStatement), built once per size:
// the connection keeps each prepared, so a batch parses no SQL.
const std::string& InsertSql(size_t rows) {
  // Built by the first call and shared from then on; C++ makes concurrent first calls wait for it.
  // Entry 0 stays empty, so the caller must ask for at least one row.
  static const auto texts = [] {
    std::vector<std::string> out(kRowsPerStatement + 1);
    const database::RecordSchema& schema = database::SchemaOf<LogRow>();
    std::string columns;
    std::string marks;
    for (const auto& col : schema.columns) {
      // The id is left out so that the database generates it. The columns that remain must number
      // kRowValues.
      if (col.autoIncrement) continue;
      columns += (columns.empty() ? "" : ", ") + database::QuoteIdentifier(col.name);
      marks += marks.empty() ? "(?" : ", ?";
    }
    marks += ")";
    for (size_t n = 1; n <= kRowsPerStatement; ++n) {
      std::string sql = R"(INSERT INTO "logs" ()" + columns + ") VALUES ";
      // Two rows give "(?, ...), (?, ...)", one group of marks for each row.
      for (size_t i = 0; i < n; ++i) sql += i == 0 ? marks : ", " + marks;
      out[n] = sql + R"( RETURNING "id")";
    }
    return out;
  }();
  return texts[rows];
}

// Values bound per row, in the order of LogRow's columns without the id.
constexpr size_t kRowValues = 7;

// Writes a text into a slot of the value list, reusing the slot's buffer
// when it held a text already.
void SetText(SqlValue& slot, std::string_view text) {
  if (auto* held = std::get_if<std::string>(&slot)) {
    held->assign(text);
  } else {
    slot.emplace<std::string>(text);
  }
}

// One event's row as LogRow's column codecs would store it.
void RowValues(const events::Log& log, std::span<SqlValue> out) {
  // Form leaves the timestamp unset. It has to be filled in before the batch arrives here, as the
  // optional is read without a check.
  SetText(out[0], database::FormatTime(*log.Timestamp));
  SetText(out[1], log.Message);
  SetText(out[2], log.Severity);
  out[3] = log.Code;
  SetText(out[4], log.Source);
  SetText(out[5], log.SourceIP);
  // StringArray's column text: the elements joined with ",".
  SqlValue& vars = out[6];
  // A slot fresh from resize holds no text yet, and std::get would throw on it.
  if (!std::holds_alternative<std::string>(vars)) vars.emplace<std::string>();
  std::string& joined = std::get<std::string>(vars);
  joined.clear();
  // A missing list and an empty one both store the empty text; "a" and "b" store "a,b".
  if (log.Variables) {
    for (size_t i = 0; i < log.Variables->size(); ++i) {
      if (i > 0) joined.push_back(',');
      joined += (*log.Variables)[i];
    }
  }
}

// Inserts the batch's events as one transaction and gives their generated
// ids in batch order: both engines number the rows of one INSERT in the
// order of its VALUES, and the statements run in batch order.
std::expected<std::vector<int64_t>, std::string> InsertRows(database::Orm& orm,
                                                            const std::vector<Pending>& batch) {
  // One connection serves the whole batch, because a transaction belongs to the connection that
  // began it.
  auto conn = orm.Acquire();
  if (!conn) return std::unexpected(conn.error());
  // Up to 16 events fit into one INSERT, which succeeds or fails as a whole by itself. Only a
  // batch of more statements needs a transaction around them.
  const bool several = batch.size() > kRowsPerStatement;
  if (several) {
    if (auto begun = conn->Begin(); !begun) return std::unexpected(begun.error());
  }
  std::vector<int64_t> ids;
  ids.reserve(batch.size());
  // Reused by every statement of the batch, so their texts keep their buffers.
  std::vector<SqlValue> args;
  // A batch of 40 events runs as 16, 16 and 8 rows, with 112, 112 and 56 values.
  for (size_t from = 0; from < batch.size(); from += kRowsPerStatement) {
    const size_t to = std::min(batch.size(), from + kRowsPerStatement);
    args.resize((to - from) * kRowValues);
    for (size_t i = from; i < to; ++i) {
      // Each event writes its own seven slots: event 17 of the batch, in the statement that starts
      // at 16, fills the slots 7 to 13.
      RowValues(batch[i].log, std::span(args).subspan((i - from) * kRowValues, kRowValues));
    }
    auto ran = conn->RunPrepared(InsertSql(to - from), args, 1,
                                 [&](std::span<const SqlText> row) -> std::expected<void, std::string> {
                                   int64_t id = 0;
                                   if (auto done = database::ColumnCodec<int64_t>::Decode(row[0], id); !done)
                                     return done;
                                   ids.push_back(id);
                                   return {};
                                 });
    if (!ran) return std::unexpected(ran.error());  // leaving rolls the transaction back
  }
  // StoreBatch matches ids to events by position, so a list of another length would give events
  // the wrong ids.
  if (ids.size() != batch.size()) {
    return std::unexpected(fmt::format("{} ids came back for {} events", ids.size(), batch.size()));
  }
  if (several) {
    if (auto committed = conn->Commit(); !committed) return std::unexpected(committed.error());
  }
  // RETURNING does not promise its rows in the order of VALUES. The ids rise with that order, so
  // sorting restores it: 7, 5, 6 becomes 5, 6, 7 for the first, second and third event.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Expects the columns in the order of kColumns. The codec follows from each field's type, and
// after the first failure the remaining columns are skipped and that error is returned.
std::expected<events::Log, std::string> FromRow(std::span<const SqlText> row) {
  LogRow r;
  auto one = [](const SqlText& text, auto& field) -> std::expected<void, std::string> {
    using F = std::remove_cvref_t<decltype(field)>;
    return database::ColumnCodec<F>::Decode(text, field);
  };
  std::expected<void, std::string> ok;
  if (ok) ok = one(row[0], r.ID);
  if (ok) ok = one(row[1], r.Timestamp);
  if (ok) ok = one(row[2], r.Message);
  if (ok) ok = one(row[3], r.Severity);
  if (ok) ok = one(row[4], r.Code);
  if (ok) ok = one(row[5], r.Source);
  if (ok) ok = one(row[6], r.SourceIP);
  if (ok) ok = one(row[7], r.Variables);
  if (!ok) return std::unexpected(ok.error());
  return events::Log{.ID = static_cast<uint64_t>(r.ID),
                     .Timestamp = r.Timestamp,
                     .LocalZone = true,
                     .Message = std::move(r.Message),
                     .Severity = std::move(r.Severity),
                     .Code = r.Code,
                     .Source = std::move(r.Source),
                     .SourceIP = std::move(r.SourceIP),
                     .Variables = std::move(r.Variables.items)};
}

}  // namespace

// intake_ receives now_ and calls back into this object, so now_ must be declared before intake_
// for it to be built by then. An empty deps.now means the system clock.
EventLog::EventLog(Deps deps)
    : logger_(std::move(deps.logger)),
      confLogger_(std::move(deps.confLogger)),
      settings_(std::move(deps.settings)),
      now_(deps.now ? std::move(deps.now) : [] { return std::chrono::system_clock::now(); }),
      intake_(Intake::Options{.batchEvents = deps.batchEvents, .linger = deps.batchLinger}, now_,
              [this](std::vector<Pending>& batch) { StoreBatch(batch); }) {}

void EventLog::SetDB(std::shared_ptr<database::ServiceDB> db) {
  std::lock_guard lock(depsMutex_);
  db_ = std::move(db);
}

// Hands out a shared copy, so a caller keeps its database alive even if SetDB replaces it
// meanwhile.
std::shared_ptr<database::ServiceDB> EventLog::DB() const {
  std::lock_guard lock(depsMutex_);
  return db_;
}

// Null stands for both cases, no database set and one whose Orm is not there. The answer can be
// out of date a moment later, which is why users fetch the Orm again and check it under lock_.
std::shared_ptr<database::ServiceDB> EventLog::ReadyDB() const {
  auto db = DB();
  if (!db || !db->DBOrm()) return nullptr;
  return db;
}

// While the bus is null, events are still stored and delivered to hub_, but not published.
void EventLog::SetBus(ipc::ClientPtr bus) {
  std::lock_guard lock(depsMutex_);
  bus_ = std::move(bus);
}

// Returns once the event is queued, not once it is stored, so a later failure can only be logged.
// The topic serves the debug line alone; the event's code comes from the payload.
void EventLog::OnRaw(std::string_view topic, const ipc::Payload& payload) {
  auto slash = topic.rfind('/');
  std::string_view last = slash == std::string_view::npos ? topic : topic.substr(slash + 1);
  // Checked before the payload is logged or decoded, so an oversized one costs neither.
  if (payload.size() > kMaxPayload) {
    logger_->Warnf("unmarshal eventlog entry failed: payload of {} bytes is over {}", payload.size(),
                   kMaxPayload);
    return;
  }
  logger_->Debugf("[Eventlog-Ipc] received from {}, payload: {}", last, payload.text());
  auto post = events::DecodePostContext(payload.text());
  if (!post) {
    logger_->Warnf("unmarshal eventlog entry failed: {}", post.error());
    return;
  }
  auto formed =
      Form(post->Code, std::move(post->Source), std::move(post->SourceIP), std::move(post->Variables));
  // Refused here rather than queued for a database that is not there. StoreBatch checks again,
  // since the state may change while the event waits.
  if (formed && !ReadyDB()) formed = std::unexpected(std::string(kNotReady));
  if (formed) {
    if (auto put = intake_.Put(Pending{.log = std::move(*formed), .announce = true}); !put) {
      formed = std::unexpected(put.error());
    }
  }
  if (!formed) logger_->Warnf("add eventlog entry failed: {}", formed.error());
}

// Form refuses events whose code is not in the catalogue, so a profile has to arrive before the
// first event that uses it.
void EventLog::OnProfile(const ipc::Payload& payload) {
  if (payload.size() > kMaxPayload) {
    logger_->Warnf("unmarshal eventlog profile failed: payload of {} bytes is over {}", payload.size(),
                   kMaxPayload);
    return;
  }
  auto items = events::DecodeProfiles(payload.text());
  if (!items) {
    logger_->Warnf("unmarshal eventlog profile failed: {}", items.error());
    return;
  }
  if (auto added = catalogue_.AddAll(*items); !added)
    logger_->Errorf("profile key {} already exists", added.error());
}

std::expected<events::Log, std::string> EventLog::Form(int64_t code, std::string source, std::string sourceIP,
                                                       std::optional<std::vector<std::string>> variables) {
  auto profile = catalogue_.Find(code);
  if (!profile) return std::unexpected("the event log is not in profiles");
  // A missing list counts as no variables. The count must equal the markers in the message format,
  // so two markers with one variable is an error and not a half-filled message.
  size_t given = variables ? variables->size() : 0;
  if (events::CountMarkers(profile->MessageF) != given) {
    return std::unexpected("variables count mismatch with message format");
  }
  return events::Log{
      .Message = given > 0 ? events::FillTemplate(profile->MessageF, *variables) : profile->MessageF,
      .Severity = profile->Severity,
      .Code = code,
      .Source = std::move(source),
      .SourceIP = std::move(sourceIP),
      .Variables = std::move(variables)};
}

// Blocks until StoreBatch has dealt with the event, then returns it with its id or the reason it
// was not stored. Form runs first, so an unknown code is reported as such even when the database
// is not ready.
std::expected<events::LogPtr, std::string> EventLog::AddEventlog(
    int64_t code, std::string source, std::string sourceIP,
    std::optional<std::vector<std::string>> variables) {
  auto formed = Form(code, std::move(source), std::move(sourceIP), std::move(variables));
  if (!formed) return std::unexpected(formed.error());
  if (!ReadyDB()) return std::unexpected(std::string(kNotReady));
  // The writer task cannot wait for itself (a bus subscriber of the stored
  // events that posts synchronously would).
  if (intake_.OnWriter()) return std::unexpected("an event cannot be posted from the event log's own task");
  auto reply = std::make_shared<std::promise<StoreResult>>();
  // The future has to be taken before the promise is moved into the queue entry.
  auto result = reply->get_future();
  // When the intake refuses the event, nobody will fulfil the promise, so this returns without
  // waiting on the future.
  if (auto put = intake_.Put(Pending{.log = std::move(*formed), .reply = std::move(reply)}); !put) {
    return std::unexpected(put.error());
  }
  return result.get();
}

// Handles a batch in two phases: the database work under lock_, then delivery without it, so that
// passing events on does not hold up queries. Each event gets its own result, and only stored ones
// are delivered.
void EventLog::StoreBatch(std::vector<Pending>& batch) {
  std::vector<int64_t> ids(batch.size(), 0);
  // These start out as successes, so a batch stored as a whole needs only its ids.
  std::vector<std::expected<void, std::string>> results(batch.size());
  {
    std::lock_guard lock(lock_);
    auto db = ReadyDB();
    auto orm = db ? db->DBOrm() : nullptr;
    if (!orm) {
      for (auto& r : results) r = std::unexpected(std::string(kNotReady));
    } else if (auto whole = InsertRows(*orm, batch)) {
      ids = std::move(*whole);
    } else {
      // The batch rolled back: one bad event must not take its batch-mates
      // with it, so each is stored on its own and gets its own result.
      for (size_t i = 0; i < batch.size(); ++i) {
        // The row takes copies, because the event itself is still to be delivered below.
        const events::Log& log = batch[i].log;
        LogRow row{.Timestamp = *log.Timestamp,
                   .Message = log.Message,
                   .Severity = log.Severity,
                   .Code = log.Code,
                   .Source = log.Source,
                   .SourceIP = log.SourceIP,
                   .Variables = utils::StringArray{log.Variables.value_or(std::vector<std::string>{})}};
        results[i] = db->Create(row);
        ids[i] = row.ID;
      }
    }
  }

  std::vector<events::LogPtr> stored;
  stored.reserve(batch.size());
  bool announces = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!results[i]) continue;
    // The id must be set now: the next step moves the event into a shared constant object, after
    // which only the announce flag and the reply of this entry are still used.
    batch[i].log.ID = static_cast<uint64_t>(ids[i]);
    announces = announces || batch[i].announce;
    stored.push_back(std::make_shared<const events::Log>(std::move(batch[i].log)));
  }
  ipc::ClientPtr bus;
  {
    std::lock_guard lock(depsMutex_);
    // Copied so that Publish runs without depsMutex_. A subscriber called from within Publish may
    // come back into this class, and DB() takes the same mutex.
    bus = bus_;
  }
  announces = announces && bus;
  // Each event's JSON, encoded once for the bus and every live reader alike.
  std::vector<streamhub::Encoded> encoded;
  // With no live reader and nothing to announce, the encoding is skipped and the list stays empty.
  // It is indexed below only for an announced event with a bus, for which it was filled.
  if (announces || hub_.ClientCount() > 0) {
    encoded.reserve(stored.size());
    for (const auto& log : stored)
      encoded.push_back(std::make_shared<const std::string>(events::EncodeLog(*log)));
  }
  hub_.Deliver(stored, encoded);
  // Counts the stored events only, as `stored` has no entry for a failed one. If the second of
  // three events failed, the first has index 0 and the third index 1.
  size_t next = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    Pending& p = batch[i];
    if (!results[i]) {
      // A waiting caller gets the error itself; an event without one leaves only the log line.
      if (p.reply) {
        p.reply->set_value(std::unexpected(std::move(results[i].error())));
      } else {
        logger_->Warnf("add eventlog entry failed: {}", results[i].error());
      }
      continue;
    }
    const size_t k = next++;
    const events::LogPtr& log = stored[k];
    if (p.announce && bus) {
      const streamhub::Encoded& json = encoded[k];
      bus->Publish(
          fmt::format("events/log/{}", log->Code),
          ipc::Payload(json, std::span(reinterpret_cast<const uint8_t*>(json->data()), json->size())));
    }
    // Fulfilled last, so by the time AddEventlog returns, the event has been stored, delivered to
    // hub_ and, if announced with a bus set, published.
    if (p.reply) p.reply->set_value(log);
  }
}

// Gives one page together with the count of all matching rows. Both statements share the condition
// and run under one hold of lock_, so no batch or deletion made under that lock can fall between
// them.
std::expected<EventLog::Found, std::string> EventLog::FindEventlog(const events::Criteria& criteria) {
  auto db = ReadyDB();
  if (!db) return std::unexpected(std::string(kNotReady));
  std::vector<SqlValue> args;
  std::string where = Condition(criteria, args);
  std::string countSql = R"(SELECT COUNT(*) FROM "logs")" + where;
  std::string readSql = fmt::format(R"(SELECT {} FROM "logs"{}{})", kColumns, where, OrderBy(criteria));
  // The count takes the filter values alone; limit and offset are appended to this copy for the
  // read.
  std::vector<SqlValue> readArgs = args;
  // A limit of 0 adds neither clause, so every matching row is read.
  if (criteria.Limit > 0) {
    readSql += " LIMIT ? OFFSET ?";
    readArgs.emplace_back(criteria.Limit);
    readArgs.emplace_back(static_cast<int64_t>(criteria.Offset));
  }

  Found found;
  // Must come before lock_ is taken: the intake's writer needs that lock in StoreBatch, so waiting
  // for it while holding the lock would never end.
  intake_.Sync();
  std::lock_guard lock(lock_);
  auto orm = db->DBOrm();
  if (!orm) return std::unexpected(std::string(kNotReady));
  auto conn = orm->Acquire();
  if (!conn) return std::unexpected(conn.error());
  auto counted =
      conn->Run(countSql, args, 1, [&](std::span<const SqlText> row) -> std::expected<void, std::string> {
        return database::ColumnCodec<int64_t>::Decode(row[0], found.total);
      });
  if (!counted) return std::unexpected(counted.error());
  auto read =
      conn->Run(readSql, readArgs, 8, [&](std::span<const SqlText> row) -> std::expected<void, std::string> {
        auto log = FromRow(row);
        if (!log) return std::unexpected(log.error());
        found.logs.push_back(std::move(*log));
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return found;
}

// Takes lock_ itself, so it must not be called with the lock held. When time-to-live is switched
// off it succeeds without touching the table.
std::expected<void, std::string> EventLog::TimeToLiveRotate() {
  auto db = ReadyDB();
  if (!db) return std::unexpected(std::string(kNotInit));
  Configuration conf = settings_->Get();
  if (!conf.EnableTimeToLive) return {};
  // With TimeToLiveDay at 30, rows that are 720 hours old or older go.
  auto cutoff = now_() - std::chrono::hours(24) * conf.TimeToLiveDay;
  confLogger_->Infof("delete events by time-to-live before {}", events::FormatRFC3339Nano(cutoff, false));
  std::lock_guard lock(lock_);
  auto orm = db->DBOrm();
  if (!orm) return std::unexpected(std::string(kNotInit));
  if (auto deleted = orm->Exec(R"(DELETE FROM "logs" WHERE "timestamp" <= ?)", cutoff); !deleted) {
    return std::unexpected(deleted.error());
  }
  // In SQLite a DELETE leaves the file at its size; VACUUM rewrites it and gives the space back.
  if (auto vacuumed = orm->Exec("VACUUM"); !vacuumed) return std::unexpected(vacuumed.error());
  return {};
}

std::expected<void, std::string> EventLog::RotateHandler(int64_t limit, int64_t size) {
  (void)TimeToLiveRotate();
  auto db = ReadyDB();
  if (!db) return std::unexpected(std::string(kNotInit));
  auto orm = db->DBOrm();
  if (!orm) return std::unexpected(std::string(kNotInit));
  auto total = orm->Query<int64_t>(R"(SELECT COUNT(*) FROM "logs")");
  int64_t count = total && !total->empty() ? total->front() : 0;
  // The product is formed in 128 bits, as limit times count can exceed 64. With limit 80, size 100
  // and 1000 rows, keep is 800; 95 percent of that is 760, so deleteCount is 240. A size of 0 or
  // less avoids the division and takes keep as the full count.
  int64_t keep = size > 0 ? static_cast<int64_t>(static_cast<__int128>(limit) * count / size) : count;
  int64_t deleteCount = count - keep * 95 / 100;
  logger_->Infof("start to rotate db, delete count: {}", deleteCount);

  std::lock_guard lock(lock_);
  // The boundary id is looked up by position, because ids can have gaps and cannot be worked out
  // from a count.
  auto ids = orm->Query<int64_t>(R"(SELECT "id" FROM "logs" ORDER BY "id" LIMIT 1 OFFSET ?)",
                                 std::max<int64_t>(deleteCount, 0));
  // 0 stands for no boundary, from a failed query or no row at that position, and then nothing is
  // deleted.
  int64_t id = ids && !ids->empty() ? ids->front() : 0;
  confLogger_->Infof("id <= {} will be deleted", id);
  if (id != 0) (void)orm->Exec(R"(DELETE FROM "logs" WHERE "id" <= ?)", id);
  return {};
}

// Applies the current settings: expired events go at once, then the size watch is stopped and
// started again with the values just read. The callback it registers holds a bare `this`, so the
// event log must outlive the watch.
void EventLog::ResetDBRotate() {
  (void)TimeToLiveRotate();
  auto db = DB();
  if (!db) return;
  (void)db->DisableDBRotate();
  Configuration conf = settings_->Get();
  (void)db->EnableDBRotate(database::DBRotateConfig{.DesiredDiskCacheSizeMB = conf.DesiredDiskCacheSizeMB,
                                                    .AlertThreshold = conf.AlertThreshold},
                           [this](int64_t limit, int64_t size) { return RotateHandler(limit, size); });
}

}  // namespace hub::eventlog

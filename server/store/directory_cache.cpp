// SPDX-License-Identifier: MIT
#include "directory_cache.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>

namespace ambrix::server {

// Keeps the rows of directory reads in memory and wraps a store connection so that repeated reads
// skip the backend. prepare() sorts statements by their words; inside a read transaction a
// directory SELECT gets a CachedCursor, which looks up its statement and values at the first
// step() and either replays stored rows or records the backend's. The generation taken in
// beginRead() travels with the recorded rows to insert(), which drops them if it has moved on
// since. Commits that may have changed the directory announce it and then empty the cache. The
// cache locks itself, while the wrapper and its cursors take no lock of their own.
std::shared_ptr<const DirectoryCache::Rows> DirectoryCache::find(const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto found = entries_.find(key);
    // An expired entry stays in the map, since only a shared lock is held here; the next insert()
    // of its key replaces it, or clear() drops it.
    if (found == entries_.end() || std::chrono::steady_clock::now() - found->second.added > MAX_AGE) return nullptr;
    // The shared pointer keeps the rows alive for a cursor still walking them after clear() has
    // emptied the map.
    return found->second.rows;
}

std::uint64_t DirectoryCache::generation() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return generation_;
}

void DirectoryCache::insert(const std::string& key, Rows rows, std::size_t bytes, std::uint64_t generation) {
    bytes += key.size() + sizeof(Entry) + 64;  // the map's own share, roughly
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (!hearing_ || generation != generation_) return;
    // One entry too many empties the whole cache. The generation stays, because the dropped rows
    // were not stale and reads under way may still insert theirs.
    if (entries_.size() >= MAX_ENTRIES || bytes_ + bytes > MAX_BYTES) clear();
    auto stored = std::make_shared<const Rows>(std::move(rows));
    auto [at, added] = entries_.try_emplace(key, Entry{stored, bytes, std::chrono::steady_clock::now()});
    // Two readers may miss the same key and both insert, or an expired entry may be read again.
    // The old size is taken off first: replacing 300 bytes by 500 moves bytes_ up by 200.
    if (!added) {
        bytes_ -= at->second.bytes;
        at->second = Entry{stored, bytes, std::chrono::steady_clock::now()};
    }
    bytes_ += bytes;
}

void DirectoryCache::changed() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    clear();
    ++generation_;
}

// The generation moves on in both directions. A read that took generation 5 while the cache was
// off cannot insert once hearing is back, since turning it on made the generation 6.
void DirectoryCache::setHearing(bool hearing) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    hearing_ = hearing;
    clear();
    ++generation_;
}

// The caller holds mutex_ exclusively.
void DirectoryCache::clear() {
    entries_.clear();
    bytes_ = 0;
}

namespace {

// What a statement does to the directory.
enum class Kind {
    Other,           // neither reads nor changes only the directory
    DirectoryRead,   // a SELECT of directory tables only: may be cached
    DirectoryWrite,  // changes a directory table
};

// Splits the statement into lower-case words at anything but letters, digits and underscores, then
// decides by the first word and the tables named. "UPDATE users SET ..." is a DirectoryWrite,
// "SELECT ... FROM users" a DirectoryRead, and the same SELECT joined with tokens is Other. Quotes
// and literals are not understood, so words inside them count too.
Kind classify(const std::string& sql) {
    static const std::set<std::string> directory = {
        "users", "user_attributes", "identities", "groups", "memberships",
        "organisations", "organisation_attributes", "entries", "entry_attributes"};
    // Tables that are not the directory's, and what answers differently
    // from one moment to the next.
    static const std::set<std::string> volatileWords = {"tokens", "clients", "schema_version", "clock_timestamp",
                                                        "now", "random", "nextval", "for"};
    static const std::set<std::string> writes = {"insert", "update", "delete", "truncate",
                                                 "alter", "create", "drop", "copy"};
    std::string first, word;
    bool touchesDirectory = false, touchesOther = false, changes = false;
    auto take = [&] {
        if (word.empty()) return;
        if (first.empty()) first = word;
        // A WITH query changes what it names only through such a word.
        if (word == "insert" || word == "update" || word == "delete") changes = true;
        if (directory.count(word)) touchesDirectory = true;
        if (volatileWords.count(word) || word.compare(0, 3, "pg_") == 0) touchesOther = true;
        word.clear();
    };
    for (char c : sql) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_')
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else
            take();
    }
    // The last word has no separator after it, as in "... FROM users".
    take();
    if (writes.count(first) || (first == "with" && changes)) return touchesDirectory ? Kind::DirectoryWrite : Kind::Other;
    const bool reads = first == "select" || first == "with";
    return reads && touchesDirectory && !touchesOther ? Kind::DirectoryRead : Kind::Other;
}

// A directory read on a reader connection: answered from the cache when it
// holds the statement with these values, else run and its rows kept.
class CachedCursor : public Cursor {
public:
    CachedCursor(Cursor& inner, DirectoryCache& cache, const std::string& sql, const std::uint64_t& readGeneration)
        : inner_(inner), cache_(cache), sql_(sql), readGeneration_(readGeneration) {}

    // The backend's cursor is bound even if the cache will answer, because a hit is known only at
    // the first step(), when all values are there.
    void bind(int index, const std::string& text) override {
        inner_.bind(index, text);
        keep(index, text);
    }
    void bind(int index, std::int64_t value) override {
        inner_.bind(index, value);
        keep(index, std::to_string(value));
    }
    void bindKept(int index, const std::string& text) override {
        inner_.bindKept(index, text);
        keep(index, text);
    }
    void bindNull(int index) override {
        inner_.bindNull(index);
        keep(index, std::nullopt);
    }

    bool step() override {
        // The first step() of a hit stays on row 0 and later ones advance. Two stored rows give
        // true, true, false; a stored empty answer gives false at once.
        if (state_ == State::Unrun) {
            key_ = key();
            hit_ = cache_.find(key_);
            state_ = hit_ ? State::Hit : State::Collecting;
            if (hit_) return row_ < hit_->size();
        } else if (state_ == State::Hit) {
            return ++row_ < hit_->size();
        }
        return stepInner();
    }
    // While replaying, row_ is not checked against the size, so columns may be read only after
    // step() answered true. NULL reads as "" here and as 0 in integer(), which parses the stored
    // text back.
    std::string text(int column) const override {
        return hit_ ? (*hit_)[row_][column].value_or(std::string()) : inner_.text(column);
    }
    std::int64_t integer(int column) const override {
        if (!hit_) return inner_.integer(column);
        const auto& value = (*hit_)[row_][column];
        return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
    }
    bool isNull(int column) const override { return hit_ ? !(*hit_)[row_][column] : inner_.isNull(column); }
    int columns() const override { return hit_ ? static_cast<int>((*hit_)[row_].size()) : inner_.columns(); }
    int changes() const override { return hit_ ? static_cast<int>(hit_->size()) : inner_.changes(); }

    void reset() noexcept override {
        // A caller that took only the first row: the rest is at hand, and
        // the answer is kept whole.
        try {
            // Stops at the end of the rows, where stepInner() inserts them, or once they outgrow
            // MAX_ENTRY_BYTES, so a huge answer is not read to its end for nothing.
            while (state_ == State::Collecting && stepInner()) {
            }
        } catch (...) {
        }
        inner_.reset();
        state_ = State::Unrun;
        hit_.reset();
        row_ = 0;
        rows_.clear();
        bytes_ = 0;
        values_.clear();
    }

private:
    enum class State { Unrun, Hit, Collecting, Done };

    void keep(int index, std::optional<std::string> value) {
        // Parameters count from 1 and may come in any order: binding 3 first makes three slots,
        // the other two NULL until bound.
        if (values_.size() < static_cast<std::size_t>(index)) values_.resize(index);
        values_[index - 1] = std::move(value);
    }

    // The statement and its values, each value's length before it.
    std::string key() const {
        std::string key = sql_;
        for (const auto& value : values_) {
            key += '\0';
            key += value ? std::to_string(value->size()) + ":" + *value : std::string("-");
        }
        return key;
    }

    bool stepInner() {
        bool more;
        try {
            more = inner_.step();
        } catch (...) {
            // Done keeps reset() from stepping a failed statement again, and the partial rows are
            // never inserted.
            state_ = State::Done;
            throw;
        }
        if (state_ != State::Collecting) return more;
        if (!more) {
            state_ = State::Done;
            // Reached only after the last row, so an entry is always a whole answer, an empty one
            // included.
            cache_.insert(key_, std::move(rows_), bytes_, readGeneration_);
            rows_.clear();
            return false;
        }
        DirectoryCache::Row row(inner_.columns());
        for (int c = 0; c < static_cast<int>(row.size()); ++c) {
            if (inner_.isNull(c)) continue;
            row[c] = inner_.text(c);
            bytes_ += row[c]->size();
        }
        bytes_ += sizeof(row) + row.size() * sizeof(row[0]);
        rows_.push_back(std::move(row));
        // Checked with the row already added. Only the recording ends: the caller still gets this
        // row and the following ones from the backend's cursor.
        if (bytes_ > DirectoryCache::MAX_ENTRY_BYTES) {
            state_ = State::Done;
            rows_.clear();
        }
        return true;
    }

    Cursor& inner_;
    DirectoryCache& cache_;
    const std::string sql_;
    // Refers to the CachingDatabase's field, so a cursor kept across transactions sees the
    // generation of the current read.
    const std::uint64_t& readGeneration_;
    std::vector<std::optional<std::string>> values_;
    State state_ = State::Unrun;
    std::string key_;
    std::shared_ptr<const DirectoryCache::Rows> hit_;
    std::size_t row_ = 0;
    DirectoryCache::Rows rows_;
    std::size_t bytes_ = 0;
};

class CachingDatabase : public Database {
public:
    CachingDatabase(std::unique_ptr<Database> inner, DirectoryCache& cache) : inner_(std::move(inner)), cache_(cache) {}

    Cursor& prepare(const std::string& sql) override {
        auto found = statements_.find(sql);
        if (found == statements_.end()) found = statements_.emplace(sql, Prepared{classify(sql), nullptr}).first;
        Prepared& prepared = found->second;
        Cursor& cursor = inner_->prepare(sql);
        // Set on preparing, not on rows changed: an UPDATE that matches nothing still announces
        // and empties the cache at commit.
        if (prepared.kind == Kind::DirectoryWrite) changing_ = true;
        // Outside beginRead() reads go straight to the backend, so a write transaction sees its
        // own changes and its uncommitted rows never enter the cache.
        if (prepared.kind != Kind::DirectoryRead || !reading_) return cursor;
        // The wrapper holds on to this cursor, so it relies on the backend answering the same one
        // for the same sql.
        if (!prepared.cached) prepared.cached = std::make_unique<CachedCursor>(cursor, cache_, sql, readGeneration_);
        return *prepared.cached;
    }

    void begin() override {
        changing_ = false;
        inner_->begin();
    }
    void beginRead() override {
        // Taken before the read's snapshot: a change committed after it
        // moves the generation on, and the read's rows are not kept.
        readGeneration_ = cache_.generation();
        inner_->beginRead();
        reading_ = true;
    }
    void beginLocked() override {
        changing_ = false;
        inner_->beginLocked();
    }
    void commit() override {
        reading_ = false;
        if (!changing_) return inner_->commit();
        changing_ = false;
        try {
            // Before the commit, as the announcement belongs to the transaction and goes out with
            // it.
            inner_->announceDirectoryChange();
            inner_->commit();
        } catch (...) {
            // After an error it may be unknown whether the commit took effect; emptying the cache
            // costs only new reads.
            cache_.changed();
            throw;
        }
        // After the commit, not before: a read starting in between would take the new generation,
        // still see the old rows and keep them.
        cache_.changed();
    }
    void rollback() noexcept override {
        reading_ = changing_ = false;
        inner_->rollback();
    }
    // Methods with a default body in Database need forwarding too; without it the default would
    // silently replace the backend's own answer.
    void savepoint() override { inner_->savepoint(); }
    void releaseSavepoint() override { inner_->releaseSavepoint(); }
    void rollbackToSavepoint() noexcept override { inner_->rollbackToSavepoint(); }
    void finishChange() override { inner_->finishChange(); }
    bool inTransaction() override { return inner_->inTransaction(); }
    void beginBulk(bool alone) override { inner_->beginBulk(alone); }
    bool readersCloseAlone() const override { return inner_->readersCloseAlone(); }
    void endBulk() noexcept override { inner_->endBulk(); }
    void bulkIndexes(bool build, bool alone) override { inner_->bulkIndexes(build, alone); }
    bool membershipsCarryUsers() const override { return inner_->membershipsCarryUsers(); }
    bool statementsAreRoundTrips() const override { return inner_->statementsAreRoundTrips(); }
    std::size_t bulkBatchValues() const override { return inner_->bulkBatchValues(); }
    bool copyRows(const std::string& table, const std::string& columns, const BulkValue* values, std::size_t count,
                  bool keyed) override {
        // Rows stored this way do not pass through prepare(), so the change is noted here, even if
        // the backend then answers false.
        changing_ = true;
        return inner_->copyRows(table, columns, values, count, keyed);
    }
    bool emptyTables(const std::string& tables, bool alone) override {
        changing_ = true;
        return inner_->emptyTables(tables, alone);
    }
    int schemaVersion() override { return inner_->schemaVersion(); }
    int newestSchema() const override { return inner_->newestSchema(); }
    int createSchema() override { return inner_->createSchema(); }
    void migrate(int version) override { inner_->migrate(version); }
    std::string quickCheck(int seconds, bool& finished) override { return inner_->quickCheck(seconds, finished); }
    std::int64_t now() override { return inner_->now(); }
    void setLongWork(bool on) override { inner_->setLongWork(on); }
    std::string whyReadOnly() override { return inner_->whyReadOnly(); }
    // The callbacks pass through untouched and cache_ is not hooked up here: the caller has to
    // lead them to changed() and setHearing(). Until setHearing(true), inserts are dropped.
    bool watchChanges(std::function<void(const std::string&)> ended, std::function<void()> directoryChanged,
                      std::function<void(bool)> hearing) override {
        return inner_->watchChanges(std::move(ended), std::move(directoryChanged), std::move(hearing));
    }
    bool watchEndedClients(std::function<void()> forgetAll) override {
        return inner_->watchEndedClients(std::move(forgetAll));
    }
    void hearAnnouncements() override { inner_->hearAnnouncements(); }
    bool announcesChanges() const override { return inner_->announcesChanges(); }
    void announceEndedClient(const std::string& id) override { inner_->announceEndedClient(id); }
    void announceDirectoryChange() override { inner_->announceDirectoryChange(); }

private:
    struct Prepared {
        Kind kind;
        std::unique_ptr<CachedCursor> cached;
    };
    std::unique_ptr<Database> inner_;
    DirectoryCache& cache_;
    std::unordered_map<std::string, Prepared> statements_;
    std::uint64_t readGeneration_ = 0;
    bool reading_ = false, changing_ = false;
};

}  // namespace

// The cache is held by reference and must outlive the returned database; several connections may
// share one.
std::unique_ptr<Database> cacheDirectoryReads(std::unique_ptr<Database> inner, DirectoryCache& cache) {
    return std::make_unique<CachingDatabase>(std::move(inner), cache);
}

}  // namespace ambrix::server

// The stand-in vault: the client calls of cofrex.h and the write used by cofrexadmin, over one
// SQLite database. Every access waits for a concurrent writer instead of failing, and every write
// is one immediate transaction, so that writers running at once queue up and lose nothing.

#include "CofrexStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "cofrex.h"

namespace {

// How long an access waits for another process's write before it gives up.
constexpr int kBusyTimeoutMs = 30000;

constexpr const char* kDefaultStoreUnderHome = "/.local/share/cofrex/store.db";

constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS property ("
    " app TEXT NOT NULL, name TEXT NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY (app, name)) WITHOUT ROWID";

constexpr const char* kUpsert =
    "INSERT INTO property (app, name, value) VALUES (?1, ?2, ?3)"
    " ON CONFLICT (app, name) DO UPDATE SET value = excluded.value";

// One row whatever is stored: the value or NULL, and whether the application has any property.
constexpr const char* kLookup =
    "SELECT (SELECT value FROM property WHERE app = ?1 AND name = ?2),"
    " EXISTS (SELECT 1 FROM property WHERE app = ?1)";

constexpr const char* kPropertyTableExists =
    "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'property')";

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

bool isName(const char* name) {
    return name != nullptr && *name != '\0';
}

// The value of environment variable `name`, or null when it is unset or empty.
const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return isName(value) ? value : nullptr;
}

// Flushes to disk the entry of `child` in its directory `parent`: the directory, or where the
// user may not read it, the whole file system through `child`. False, with the directory and the
// reason in `detail`, when that fails.
bool flushEntry(const std::string& parent, const std::string& child, std::string& detail) {
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool unreadable = fd < 0 && errno == EACCES;
    if (unreadable) {
        fd = open(child.c_str(), O_RDONLY | O_CLOEXEC);
    }
    const bool flushed = fd >= 0 && (unreadable ? syncfs(fd) : fsync(fd)) == 0;
    if (!flushed) {
        detail = parent + ": " + std::strerror(errno);
    }
    if (fd >= 0) {
        close(fd);
    }
    return flushed;
}

// Creates the directories of the default store below `home`, private to the user, each flushed
// in its parent, so that a commit on disk is never lost with the directory that holds it. A
// directory made but not flushed is reported in `unflushed`; other failures are left to the
// opening of the store to report.
void makeDefaultStoreDirectories(const char* home, std::string& unflushed) {
    const std::string below = kDefaultStoreUnderHome;
    std::string parent = home;
    for (size_t slash = below.find('/', 1); slash != std::string::npos && unflushed.empty();
         slash = below.find('/', slash + 1)) {
        const std::string directory = home + below.substr(0, slash);
        if (mkdir(directory.c_str(), 0700) == 0) {
            flushEntry(parent, directory, unflushed);
        }
        parent = directory;
    }
}

// The status of a store at `path` that openStore() could not open.
unsigned int unopened(const std::string& path) {
    return path.empty() ? COFREX_E_NO_STORE : COFREX_E_CANNOT_OPEN_STORE;
}

// The store at `path`, or null when there is none (`path` is empty) or it cannot be opened, with
// the path and the reason in `detail`.
Database openStore(const std::string& path, bool forWriting, std::string& detail) {
    if (path.empty()) {
        return nullptr;
    }
    if (forWriting) {
        if (setting("COFREX_STORE") == nullptr) {
            std::string unflushed;
            makeDefaultStoreDirectories(setting("HOME"), unflushed);
            if (!unflushed.empty()) {
                detail = unflushed;
                return nullptr;
            }
        }
        // Created here rather than by SQLite so that the file is the user's alone from the
        // start; SQLite gives its journal the same mode.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            detail = path + ": " + std::strerror(errno);
            return nullptr;
        }
        close(fd);
    }
    // Readers open the store for writing too, though they never create it: a write killed in
    // the middle of its commit leaves a journal behind, and only a connection that may write
    // can roll it back and read the values as they were before that write. (A store that the
    // user cannot write is still opened, for reading only; a journal that such a reader meets
    // is reported as an interrupted write.)
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) {
        detail = path + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    // A commit is the removal of the rollback journal, which EXTRA flushes (in the directory)
    // before the write returns. (Readers leave the setting alone: it reads the store, which a
    // reader may not be able to, as where a journal is left that only the owner may roll back.)
    if (forWriting && sqlite3_exec(db.get(), "PRAGMA synchronous = EXTRA", nullptr, nullptr,
                                   nullptr) != SQLITE_OK) {
        detail = path + ": " + sqlite3_errmsg(db.get());
        return nullptr;
    }
    return db;
}

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    return Statement(statement);
}

// Whether the store is known to hold no table of properties yet, as a store does that no write
// has completed in; false when that cannot be read.
bool lacksPropertyTable(sqlite3* db) {
    Statement query = prepare(db, kPropertyTableExists);
    return query && sqlite3_step(query.get()) == SQLITE_ROW &&
           sqlite3_column_int(query.get(), 0) == 0;
}

// The status of a read that the store refused with its last error: a journal left by a write
// that was interrupted in its commit, which this connection may not roll back, or any other
// failure.
unsigned int refusedRead(sqlite3* db) {
    return sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK ? COFREX_E_INTERRUPTED_WRITE
                                                                    : COFREX_E_STORE_UNAVAILABLE;
}

unsigned int readProperty(const char* app, const char* property, char** value, int* length) {
    std::string detail;
    const std::string path = cofrex::storePath();
    Database db = openStore(path, false, detail);
    if (!db) {
        return unopened(path);
    }
    Statement lookup = prepare(db.get(), kLookup);
    if (!lookup) {
        const unsigned int refused = refusedRead(db.get());
        // Left so by a first write that was killed before its commit: nothing is stored yet.
        if (refused == COFREX_E_STORE_UNAVAILABLE && lacksPropertyTable(db.get())) {
            return COFREX_E_NO_APPLICATION;
        }
        return refused;
    }
    if (sqlite3_bind_text(lookup.get(), 1, app, -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(lookup.get(), 2, property, -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(lookup.get()) != SQLITE_ROW) {
        return refusedRead(db.get());
    }
    if (sqlite3_column_type(lookup.get(), 0) == SQLITE_NULL) {
        return sqlite3_column_int(lookup.get(), 1) != 0 ? COFREX_E_NO_PROPERTY
                                                        : COFREX_E_NO_APPLICATION;
    }
    const void* bytes = sqlite3_column_blob(lookup.get(), 0);
    const int size = sqlite3_column_bytes(lookup.get(), 0);
    if (size < 0 || (bytes == nullptr && size > 0)) {
        return COFREX_E_NO_MEMORY;
    }
    char* block = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (block == nullptr) {
        return COFREX_E_NO_MEMORY;
    }
    if (size > 0) {
        std::memcpy(block, bytes, static_cast<size_t>(size));
    }
    block[size] = '\0';
    *value = block;
    *length = size;
    return COFREX_OK;
}

}  // namespace

namespace cofrex {

std::string storePath() {
    if (const char* configured = setting("COFREX_STORE")) {
        return configured;
    }
    if (const char* home = setting("HOME")) {
        return std::string(home) + kDefaultStoreUnderHome;
    }
    return {};
}

unsigned int writeProperty(const char* app, const char* property, const char* value,
                           std::string& detail) {
    if (!isName(app) || !isName(property) || value == nullptr) {
        return COFREX_E_BAD_ARGUMENT;
    }
    const std::string path = storePath();
    Database db = openStore(path, true, detail);
    if (!db) {
        return unopened(path);
    }
    auto fail = [&] {
        detail = sqlite3_errmsg(db.get());
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return COFREX_E_STORE_UNAVAILABLE;
    };
    // IMMEDIATE takes the write lock at once, through the busy timeout, so that two writers
    // never both hold a read lock and wait for each other.
    if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db.get(), kCreateSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail();
    }
    Statement upsert = prepare(db.get(), kUpsert);
    if (!upsert || sqlite3_bind_text(upsert.get(), 1, app, -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(upsert.get(), 2, property, -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_blob64(upsert.get(), 3, value, std::strlen(value), SQLITE_STATIC) !=
            SQLITE_OK ||
        sqlite3_step(upsert.get()) != SQLITE_DONE) {
        return fail();
    }
    upsert.reset();
    if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail();
    }
    // The commit is the journal's removal, which SQLite flushes in the directory but takes as
    // flushed where it cannot open the directory (as once the file system has failed): flushed
    // here again, where a failure is seen.
    const size_t slash = path.rfind('/');
    if (!flushEntry(slash == std::string::npos ? "." : path.substr(0, slash + 1), path, detail)) {
        return COFREX_E_STORE_UNAVAILABLE;
    }
    return COFREX_OK;
}

}  // namespace cofrex

extern "C" {

unsigned int cofrex_getProperty_blocking_s(const char* app, const char* property, char** value,
                                           int* length) {
    if (value == nullptr || length == nullptr) {
        return COFREX_E_BAD_ARGUMENT;
    }
    *value = nullptr;
    *length = 0;
    if (!isName(app) || !isName(property)) {
        return COFREX_E_BAD_ARGUMENT;
    }
    try {
        return readProperty(app, property, value, length);
    } catch (const std::exception&) {
        return COFREX_E_NO_MEMORY;
    }
}

const char* cofrex_get_ErrorMessage(unsigned int status) {
    switch (status) {
        case COFREX_OK:
            return "success";
        case COFREX_E_NO_APPLICATION:
            return "no such application";
        case COFREX_E_NO_PROPERTY:
            return "no such property";
        case COFREX_E_STORE_UNAVAILABLE:
            return "store unavailable";
        case COFREX_E_BAD_ARGUMENT:
            return "bad argument";
        case COFREX_E_NO_MEMORY:
            return "out of memory";
        case COFREX_E_INTERRUPTED_WRITE:
            return "a write to the store was interrupted; a read or write by the store's owner "
                   "repairs it";
        case COFREX_E_NO_STORE:
            return "no store configured: COFREX_STORE names the store, or else HOME the directory "
                   "that holds the default one, and neither is set";
        case COFREX_E_CANNOT_OPEN_STORE:
            return "cannot open the store";
        default:
            return "unknown error";
    }
}

}  // extern "C"

// SQL access: SQLite files in the application config directory, named by "sqlite:NAME". Values are only ever
// bound as parameters ($1, $2, ... or ?); statements run on the blocking pool, one at a time per database. A database
// opened here is its one file: no statement may attach, detach or vacuum into another. The statements come from the
// page, so the connection allows what a history of rows needs and nothing that reaches the process or other files.
#include "op_table.hpp"
#include "plugins.hpp"

#include "platform/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace shell {

namespace {

namespace fs = std::filesystem;

struct Database {
    sqlite3* db = nullptr;
    std::mutex mu;  // one statement at a time on the connection
    // Set while a statement of the caller's is prepared (not while it runs), and the reason the authorizer refused
    // it; both guarded by `mu`.
    bool preparing = false;
    std::string refusal;
    ~Database() {
        if (db) sqlite3_close_v2(db);
    }
};

// Creates the database file 0600 before sqlite opens it (sqlite would make it 0644), and tightens it and the files
// beside it that an older install left open. What cannot be reached here is left to sqlite to report when it opens
// the file.
void make_database_file(const fs::path& file) {
    if (const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        (void)platform::make_file_private(file.string() + suffix);
}

std::string sqlite_error(sqlite3* db) { return fmt::format("error returned from database: {}", sqlite3_errmsg(db)); }

// What a statement of the page may do on its connection: read and write the rows of this database, create its
// tables and indexes (a new index is built by a REINDEX of itself), group statements in transactions, and call the
// plain built-in functions below. Everything else is refused when the statement is prepared: pragmas (writable_schema,
// temp_store_directory, journal_mode, foreign_keys, ... and their table-valued forms), virtual tables, triggers,
// views, temporary and dropped objects, and functions that reach past their arguments (load_extension,
// fts3_tokenizer, which hands out and takes native pointers).
//
// ATTACH names any file (ATTACH 'file:...?mode=rwc' creates it) and VACUUM INTO writes one, so both are refused,
// and DETACH with them. A plain VACUUM attaches a private temporary database under the empty name while it runs;
// that one is let through, but a caller's own ATTACH is refused when it is prepared, whatever it names.
bool plain_function(std::string_view name) {
    static constexpr std::string_view kAllowed[] = {
        "abs",    "avg",    "coalesce",  "count", "glob",  "group_concat", "hex",    "ifnull", "iif",     "instr",
        "length", "like",   "lower",     "ltrim", "max",   "min",          "nullif", "quote",  "replace", "round",
        "rtrim",  "substr", "substring", "sum",   "total", "trim",         "typeof", "upper",
    };
    std::string lower(name);
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return std::find(std::begin(kAllowed), std::end(kAllowed), lower) != std::end(kAllowed);
}

int authorize(void* user, int action, const char* a1, const char* a2, const char*, const char*) {
    auto* d = static_cast<Database*>(user);
    std::string what;
    bool elsewhere = false;  // the refusal is about reaching another file
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
        case SQLITE_TRANSACTION:
        case SQLITE_SAVEPOINT:
        case SQLITE_RECURSIVE:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_INDEX:
        case SQLITE_REINDEX: return SQLITE_OK;
        case SQLITE_FUNCTION:
            if (a2 && plain_function(a2)) return SQLITE_OK;
            what = fmt::format("the function {}", a2 ? a2 : "");
            break;
        case SQLITE_PRAGMA: what = fmt::format("PRAGMA {}", a1 ? a1 : ""); break;
        case SQLITE_ATTACH:
            if (!d->preparing && !(a1 && *a1)) return SQLITE_OK;
            what = d->preparing ? "ATTACH" : "VACUUM INTO";
            elsewhere = true;
            break;
        case SQLITE_DETACH:
            what = "DETACH";
            elsewhere = true;
            break;
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_VTABLE: what = "a virtual table"; break;
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_TEMP_TRIGGER: what = "a trigger"; break;
        case SQLITE_CREATE_VIEW:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_TEMP_VIEW: what = "a view"; break;
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_INDEX: what = "a temporary table or index"; break;
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_TEMP_INDEX: what = "DROP"; break;
        case SQLITE_ALTER_TABLE: what = "ALTER TABLE"; break;
        case SQLITE_ANALYZE: what = "ANALYZE"; break;
        default: what = fmt::format("statement action {}", action); break;
    }
    // Only the first reason is kept: it names what the caller wrote, not what sqlite checks after it.
    if (d->refusal.empty())
        d->refusal = elsewhere ? fmt::format(
                                     "error returned from database: {} is refused: a database opened here "
                                     "cannot reach another file",
                                     what)
                               : fmt::format("error returned from database: {} is refused on this connection", what);
    return SQLITE_DENY;
}

// The connection's own settings, made before the authorizer is installed: foreign keys on (the history's cascades),
// and SQLite's settings for SQL from a less trusted source. Defensive mode keeps the schema and the file's format
// from being written by statements; the schema is not trusted to call functions with side effects; neither the
// extension loader nor fts3_tokenizer's pointer form is available.
Result<void> harden(sqlite3* db) {
    const std::pair<int, int> settings[] = {
        {SQLITE_DBCONFIG_DEFENSIVE, 1},
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
        {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
        {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
    };
    for (const auto& [option, value] : settings) {
        int now = -1;
        if (sqlite3_db_config(db, option, value, &now) != SQLITE_OK || now != value)
            return err(fmt::format("error returned from database: could not set connection option {}", option));
    }
    char* msg = nullptr;
    if (sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string m = msg ? msg : "";
        sqlite3_free(msg);
        return err(fmt::format("error returned from database: {}", m));
    }
    return {};
}

// The file a connection string names; only a plain name inside the config directory.
Result<fs::path> database_file(const std::string& conn, AppHandle& app) {
    static constexpr std::string_view kPrefix = "sqlite:";
    if (conn.rfind(kPrefix, 0) != 0) return err(fmt::format("unsupported database connection string: {}", conn));
    const fs::path name = conn.substr(kPrefix.size());
    if (name.empty() || name.is_absolute() || name.lexically_normal().string().rfind("..", 0) == 0)
        return err(fmt::format("invalid database name: {}", name.string()));
    auto dir = app.app_config_dir();
    if (!dir) return Error{dir.error()};
    return *dir / name.lexically_normal();
}

Result<void> bind_values(sqlite3_stmt* st, sqlite3* db, const Json& values) {
    const int count = sqlite3_bind_parameter_count(st);
    for (int i = 1; i <= count; ++i) {
        // "$3" and "?3" name the third value; a bare "?" takes the value of its position.
        const char* name = sqlite3_bind_parameter_name(st, i);
        size_t index = size_t(i - 1);
        if (name) {
            const std::string n(name);
            if (n.size() < 2 || (n[0] != '$' && n[0] != '?') ||
                n.find_first_not_of("0123456789", 1) != std::string::npos)
                return err(fmt::format("unsupported parameter {}: use $1, $2, ...", n));
            index = std::stoul(n.substr(1)) - 1;
        }
        if (index >= values.size()) return err(fmt::format("no value bound for parameter {}", name ? name : "?"));
        const Json& v = values[index];
        int rc = SQLITE_OK;
        if (v.is_null()) rc = sqlite3_bind_null(st, i);
        else if (v.is_boolean()) rc = sqlite3_bind_int(st, i, v.get<bool>() ? 1 : 0);
        else if (v.is_number_integer()) rc = sqlite3_bind_int64(st, i, v.get<sqlite3_int64>());
        else if (v.is_number_unsigned()) rc = sqlite3_bind_int64(st, i, sqlite3_int64(v.get<std::uint64_t>()));
        else if (v.is_number_float()) rc = sqlite3_bind_double(st, i, v.get<double>());
        else if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            const std::string s = v.dump();  // arrays and objects are stored as their JSON text
            rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return err(sqlite_error(db));
    }
    return {};
}

OJson column_value(sqlite3_stmt* st, int c) {
    switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: return OJson(sqlite3_column_int64(st, c));
        case SQLITE_FLOAT: return OJson(sqlite3_column_double(st, c));
        case SQLITE_TEXT:
            return OJson(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                     size_t(sqlite3_column_bytes(st, c))));
        case SQLITE_BLOB: {
            const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, c));
            return OJson(std::vector<std::uint8_t>(b, b + sqlite3_column_bytes(st, c)));
        }
        default: return OJson(nullptr);
    }
}

// Runs every statement of `sql` in turn with the same values; rows of the last statement that yields any.
struct RunResult {
    std::int64_t rows_affected = 0;
    std::int64_t last_insert_id = 0;
    OJson rows = OJson::array();
};

Result<RunResult> run(Database& d, const std::string& sql, const Json& values, bool collect) {
    std::lock_guard lock(d.mu);
    RunResult out;
    const char* tail = sql.c_str();
    const char* end = sql.c_str() + sql.size();
    // The first refusal is the reason; sqlite's own text for it is only "not authorized".
    auto failed = [&d] { return err(d.refusal.empty() ? sqlite_error(d.db) : std::exchange(d.refusal, {})); };
    d.refusal.clear();
    while (tail < end) {
        sqlite3_stmt* st = nullptr;
        d.preparing = true;
        const int prepared = sqlite3_prepare_v2(d.db, tail, int(end - tail), &st, &tail);
        d.preparing = false;
        if (prepared != SQLITE_OK) return failed();
        if (!st) continue;  // whitespace or a comment
        auto bound = bind_values(st, d.db, values);
        if (!bound) {
            sqlite3_finalize(st);
            return Error{bound.error()};
        }
        OJson rows = OJson::array();
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (!collect) continue;
            OJson row = OJson::object();
            for (int c = 0; c < sqlite3_column_count(st); ++c) row[sqlite3_column_name(st, c)] = column_value(st, c);
            rows.push_back(std::move(row));
        }
        const bool reads = sqlite3_stmt_readonly(st);
        const bool has_columns = sqlite3_column_count(st) > 0;
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) return failed();
        if (!reads) out.rows_affected += sqlite3_changes(d.db);
        if (has_columns) out.rows = std::move(rows);
    }
    out.last_insert_id = sqlite3_last_insert_rowid(d.db);
    return out;
}

class SqlPlugin : public OpTablePlugin {
public:
    SqlPlugin() {
        op("load", [this](Invocation& inv, AppHandle& app) {
            auto conn = text_arg(inv, "db");
            if (!conn) return inv.responder.reject(conn.error());
            answer_blocking(app, inv, [this, conn = *conn, &app]() -> Result<OJson> {
                auto r = open(conn, app);
                if (!r) return Error{r.error()};
                return OJson(conn);
            });
        });
        op("execute", [this](Invocation& inv, AppHandle& app) { statement(inv, app, false); });
        op("select", [this](Invocation& inv, AppHandle& app) { statement(inv, app, true); });
        op("close", [this](Invocation& inv, AppHandle& app) {
            const std::string conn = opt_text_arg(inv, "db");
            answer_blocking(app, inv, [this, conn]() -> Result<OJson> {
                std::lock_guard lock(mu_);
                if (conn.empty()) {
                    const bool any = !dbs_.empty();
                    dbs_.clear();
                    return OJson(any);
                }
                return OJson(dbs_.erase(conn) > 0);
            });
        });
    }

    std::string family() const override { return "sql"; }

private:
    Result<std::shared_ptr<Database>> open(const std::string& conn, AppHandle& app) {
        std::lock_guard lock(mu_);
        if (auto it = dbs_.find(conn); it != dbs_.end()) return it->second;
        auto file = database_file(conn, app);
        if (!file) return Error{file.error()};
        // The saved meetings are the user's alone: the folders, the file and the journals sqlite makes beside it
        // (which take the file's mode) are created so, and tightened when an older install left them open.
        auto config_dir = app.app_config_dir();
        if (!config_dir) return Error{config_dir.error()};
        for (const auto& dir : {*config_dir, file->parent_path()})
            if (auto made = platform::ensure_private_dir(dir); !made)
                return err(fmt::format("could not create {}: {}", dir.string(), made.error()));
        make_database_file(*file);
        auto d = std::make_shared<Database>();
        if (sqlite3_open_v2(file->c_str(), &d->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            return err(d->db ? sqlite_error(d->db) : "error returned from database: out of memory");
        // A database another process holds is waited for a while before "database is locked" comes back.
        sqlite3_busy_timeout(d->db, 5000);
        if (auto hardened = harden(d->db); !hardened) return Error{hardened.error()};
        sqlite3_set_authorizer(d->db, authorize, d.get());
        dbs_[conn] = d;
        return d;
    }

    void statement(Invocation& inv, AppHandle& app, bool select) {
        auto conn = text_arg(inv, "db");
        if (!conn) return inv.responder.reject(conn.error());
        auto query = text_arg(inv, "query");
        if (!query) return inv.responder.reject(query.error());
        const Json* v = arg(inv, "values");
        if (v && !v->is_array()) return inv.responder.reject(invalid_args("values", inv.command, "expected a list"));
        Json values = v ? *v : Json::array();
        answer_blocking(app, inv,
                        [this, conn = *conn, query = *query, values = std::move(values), select]() -> Result<OJson> {
                            std::shared_ptr<Database> d;
                            {
                                std::lock_guard lock(mu_);
                                auto it = dbs_.find(conn);
                                if (it == dbs_.end()) return err(fmt::format("database {} not loaded", conn));
                                d = it->second;
                            }
                            auto r = run(*d, query, values, select);
                            if (!r) return Error{r.error()};
                            if (select) return std::move(r->rows);
                            return OJson{{"rowsAffected", r->rows_affected}, {"lastInsertId", r->last_insert_id}};
                        });
    }

    std::mutex mu_;  // guards dbs_ (operations come from several blocking threads)
    std::map<std::string, std::shared_ptr<Database>> dbs_;
};

}  // namespace

std::unique_ptr<Plugin> sql_plugin() { return std::make_unique<SqlPlugin>(); }

}  // namespace shell

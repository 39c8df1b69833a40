/*
 * These tests drive the SQL plugin through a Harness: "load" opens sqlite:<name> under the app's
 * config folder, "execute" and "select" run statements with $N parameters, and "close" drops the
 * connection. The plugin must be loaded before statements run, and it keeps the connection between
 * calls, so a transaction opened in one exec stays open for the next. The tests cover foreign
 * keys, parameter binding, row shape, error text, the refusal of statements that reach other files
 * or native code, and the file modes of the database and its journals.
 */
#include "support/files.hpp"
#include "support/plugin_harness.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

using namespace shell;
using shell::fixtures::Harness;

namespace {

struct SqlHarness : Harness {
    // Each harness gets its own fresh folder, so two harnesses in one test open different files
    // even with the same database name.
    SqlHarness() : Harness(test_support::fresh_dir("sql")) { add(sql_plugin()); }

    // An execute call answers {rowsAffected, lastInsertId}. A select call answers an array with
    // one object per row.
    Result<OJson> exec(const std::string& q, Json values = Json::array()) {
        return call("plugin:sql|execute", {{"db", "sqlite:test.db"}, {"query", q}, {"values", std::move(values)}});
    }
    Result<OJson> select(const std::string& q, Json values = Json::array()) {
        return call("plugin:sql|select", {{"db", "sqlite:test.db"}, {"query", q}, {"values", std::move(values)}});
    }
};

// turns.session_id refers to sessions and cascades on delete. Inserting a turn for a missing
// session must therefore fail while foreign keys are on.
constexpr const char* kSchema = R"(
    CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT);
    CREATE TABLE turns (id INTEGER PRIMARY KEY AUTOINCREMENT,
                        session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE, text TEXT);
)";

}  // namespace

TEST(SqlPlugin, CreatesTheFileInTheConfigDirectoryAndEnforcesForeignKeys) {
    SqlHarness h;
    auto loaded = h.call("plugin:sql|load", {{"db", "sqlite:test.db"}});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), OJson("sqlite:test.db"));
    // The plugin answers with the connection string it was given, and the file lands in the config
    // folder under that name.
    EXPECT_TRUE(std::filesystem::exists(h.app.app_config_dir().value() / "test.db"));

    ASSERT_TRUE(h.exec(kSchema).ok());
    auto orphan = h.exec("INSERT INTO turns (session_id, text) VALUES ($1, $2)", {"nope", "hi"});
    ASSERT_FALSE(orphan.ok());
    // The insert failing shows that foreign keys are enforced on this connection, which SQLite
    // does not do unless it is told to.
    EXPECT_EQ(orphan.error(), "error returned from database: FOREIGN KEY constraint failed");

    ASSERT_TRUE(h.exec("INSERT INTO sessions (id, title) VALUES ($1, $2)", {"s1", "one"}).ok());
    auto first = h.exec("INSERT INTO turns (session_id, text) VALUES ($1, $2)", {"s1", "a"});
    ASSERT_TRUE(first.ok());
    // AUTOINCREMENT starts at 1, so the first turn's id is 1.
    EXPECT_EQ(first.value(), (OJson{{"rowsAffected", 1}, {"lastInsertId", 1}}));
    ASSERT_TRUE(h.exec("INSERT INTO turns (session_id, text) VALUES ($1, $2)", {"s1", "b"}).ok());

    auto deleted = h.exec("DELETE FROM sessions WHERE id = $1", {"s1"});
    ASSERT_TRUE(deleted.ok());
    // One session row was deleted, and its two turns went with it by cascade. Those cascaded rows
    // are not counted in rowsAffected, yet the count below drops to 0.
    EXPECT_EQ(deleted.value()["rowsAffected"], 1);
    EXPECT_EQ(h.select("SELECT COUNT(*) AS n FROM turns").value(), (OJson::array({OJson{{"n", 0}}})));
}

TEST(SqlPlugin, BindsValuesAsParametersAndReturnsRowsKeyedByColumn) {
    SqlHarness h;
    ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
    ASSERT_TRUE(h.exec("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d BLOB, e TEXT)").ok());
    const std::string tricky = "x'); DROP TABLE t; --";
    // $2 before $1 in the text: values go by number, not by place.
    ASSERT_TRUE(
        h.exec("INSERT INTO t (b, a, c, d, e) VALUES ($2, $1, $3, NULL, $4)", {tricky, 42, 1.5, Json{{"k", true}}})
            .ok());
    auto rows = h.select("SELECT a, b, c, d, e FROM t WHERE a = $1", {tricky});
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    const OJson& row = (*rows)[0];
    EXPECT_EQ(row["a"], tricky);
    EXPECT_EQ(row["b"], 42);
    EXPECT_EQ(row["c"], 1.5);
    EXPECT_TRUE(row["d"].is_null());
    EXPECT_EQ(row["e"], "{\"k\":true}");
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    // The keys come back in the order of the SELECT's columns, not sorted.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(h.select("SELECT * FROM t WHERE a = $1", {"nothing"}).value(), OJson::array());
}

TEST(SqlPlugin, AnswersErrorsForBadInputInsteadOfRunningIt) {
    SqlHarness h;
    // Only "sqlite:" strings with a relative name inside the config folder load. A "..", an
    // absolute path or an empty name is refused before anything is opened.
    const std::pair<Json, const char*> loads[] = {
        {Json{{"db", "postgres://x"}}, "unsupported database connection string: postgres://x"},
        {Json{{"db", "sqlite:../escape.db"}}, "invalid database name: ../escape.db"},
        {Json{{"db", "sqlite:/etc/x.db"}}, "invalid database name: /etc/x.db"},
        {Json{{"db", "sqlite:"}}, "invalid database name: "},
    };
    for (const auto& [args, error] : loads) {
        auto r = h.call("plugin:sql|load", args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), error);
    }
    auto unloaded = h.exec("SELECT 1");
    ASSERT_FALSE(unloaded.ok());
    // Statements sent before a successful load fail, and the failed loads above did not count as
    // one.
    EXPECT_EQ(unloaded.error(), "database sqlite:test.db not loaded");

    ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
    // One value is passed to each statement, so $2 has nothing bound to it. Named parameters are
    // refused outright rather than bound.
    const std::pair<std::string, const char*> statements[] = {
        {"SELEC 1", "error returned from database: near \"SELEC\": syntax error"},
        {"SELECT $1, $2", "no value bound for parameter $2"},
        {"SELECT :name", "unsupported parameter :name: use $1, $2, ..."},
    };
    for (const auto& [q, error] : statements) {
        auto r = h.select(q, {1});
        ASSERT_FALSE(r.ok()) << q;
        EXPECT_EQ(r.error(), error);
    }
    EXPECT_EQ(h.call("plugin:sql|close", {{"db", "sqlite:test.db"}}).value(), OJson(true));
    // close answers true only when a connection was open, so a second close answers false.
    EXPECT_EQ(h.call("plugin:sql|close", {{"db", "sqlite:test.db"}}).value(), OJson(false));
    EXPECT_FALSE(h.exec("SELECT 1").ok());
}

TEST(SqlPlugin, KeepsEveryStatementToTheOneFileItOpened) {
    SqlHarness h;
    ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
    // Several statements in one exec call run in turn.
    ASSERT_TRUE(h.exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('kept')").ok());
    // A database elsewhere that could be attached and read, and the files a statement could create.
    const auto elsewhere = test_support::fresh_dir("sql-elsewhere");
    const std::string other = (elsewhere / "other.db").string();
    {
        // A second harness builds a real database holding a table; the copy is made inside this
        // block, while that harness still exists.
        SqlHarness o;
        ASSERT_TRUE(o.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
        ASSERT_TRUE(o.exec("CREATE TABLE secret (s TEXT); INSERT INTO secret VALUES ('s')").ok());
        std::filesystem::copy_file(o.app.app_config_dir().value() / "test.db", other);
    }
    const std::string created = (elsewhere / "created.db").string();
    const std::string copy = (elsewhere / "copy.db").string();
    const std::string uri = "file:" + (elsewhere / "uri.db").string() + "?mode=rwc";
    // Every form of ATTACH is refused, including an empty name and ":memory:", which touch no
    // other file. The refusal therefore goes by the kind of statement, not by its target.
    const std::pair<std::string, const char*> refused[] = {
        {"ATTACH DATABASE '" + created + "' AS x", "ATTACH"},
        {"ATTACH '" + created + "' AS x; CREATE TABLE x.t (a)", "ATTACH"},
        {"ATTACH '" + other + "' AS o", "ATTACH"},
        {"ATTACH '" + uri + "' AS u", "ATTACH"},
        {"ATTACH '' AS tmp", "ATTACH"},
        {"ATTACH ':memory:' AS mem", "ATTACH"},
        {"DETACH DATABASE x", "DETACH"},
        {"VACUUM INTO '" + copy + "'", "VACUUM INTO"},
        {"VACUUM main INTO '" + copy + "'", "VACUUM INTO"},
    };
    for (const auto& [q, what] : refused) {
        auto r = h.exec(q);
        ASSERT_FALSE(r.ok()) << q;
        EXPECT_EQ(r.error(), fmt::format("error returned from database: {} is refused: a database opened here cannot "
                                         "reach another file",
                                         what))
            << q;
        // The binding is the same when the statement comes through select.
        EXPECT_FALSE(h.select(q).ok()) << q;
    }
    // None of the files that the refused statements named was created.
    for (const auto& f : {created, copy, elsewhere.string() + "/uri.db"}) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    // The database itself still works, its own maintenance included.
    EXPECT_TRUE(h.exec("VACUUM").ok());
    EXPECT_EQ(h.select("SELECT a FROM t").value(), (OJson::array({OJson{{"a", "kept"}}})));
}

// The statements of the page's history, as it sends them.
TEST(SqlPlugin, TheHistorysOwnStatementsRun) {
    SqlHarness h;
    ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
    // IF NOT EXISTS lets the page send these on every start without error.
    for (const char* q : {
             "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, started_at INTEGER NOT "
             "NULL, ended_at INTEGER);",
             "CREATE TABLE IF NOT EXISTS turns (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, "
             "t_start REAL NOT NULL, t_end REAL NOT NULL, source TEXT NOT NULL, speaker INTEGER, text TEXT NOT NULL, "
             "FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE);",
             "CREATE TABLE IF NOT EXISTS recaps (session_id TEXT PRIMARY KEY, json TEXT NOT NULL, FOREIGN "
             "KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE);",
             "CREATE INDEX IF NOT EXISTS idx_turns_session ON turns(session_id, t_start);",
         })
        ASSERT_TRUE(h.exec(q).ok()) << q;
    // BEGIN IMMEDIATE, COMMIT and ROLLBACK go through execute like any statement. The upsert's
    // second run replaces the recap's json. The rolled-back delete leaves session "a", so two
    // sessions remain. nullptr binds SQL NULL.
    const std::pair<const char*, Json> writes[] = {
        {"INSERT INTO sessions (id, title, started_at, ended_at) VALUES ($1, $2, $3, NULL)", {"a", "Session a", 1}},
        {"UPDATE sessions SET ended_at = $1 WHERE id = $2", {2, "a"}},
        {"BEGIN IMMEDIATE", Json::array()},
        {"INSERT INTO sessions (id, title, started_at, ended_at) VALUES ($1, $2, $3, $4)", {"b", "Session b", 3, 4}},
        {"INSERT INTO turns (session_id, t_start, t_end, source, speaker, text) VALUES ($1, $2, $3, $4, $5, $6)",
         {"b", 0.5, 1.0, "mixed", nullptr, "hi"}},
        {"INSERT INTO recaps (session_id, json) VALUES ($1, $2) ON CONFLICT(session_id) DO UPDATE SET json = "
         "excluded.json",
         {"b", "{}"}},
        {"INSERT INTO recaps (session_id, json) VALUES ($1, $2) ON CONFLICT(session_id) DO UPDATE SET json = "
         "excluded.json",
         {"b", "{\"v\":2}"}},
        {"COMMIT", Json::array()},
        {"BEGIN IMMEDIATE", Json::array()},
        {"DELETE FROM sessions WHERE id = $1", {"a"}},
        {"ROLLBACK", Json::array()},
    };
    for (const auto& [q, values] : writes) {
        auto r = h.exec(q, values);
        ASSERT_TRUE(r.ok()) << q << ": " << r.error();
    }
    EXPECT_EQ(h.select("SELECT id, title, started_at, ended_at FROM sessions ORDER BY started_at DESC").value().size(),
              2u);
    EXPECT_EQ(h.select("SELECT id, session_id, t_start, t_end, source, speaker, text FROM turns WHERE session_id = $1 "
                       "ORDER BY t_start ASC",
                       {"b"})
                  .value()
                  .size(),
              1u);
    EXPECT_EQ(h.select("SELECT json FROM recaps WHERE session_id = $1", {"b"}).value(),
              (OJson::array({OJson{{"json", "{\"v\":2}"}}})));
    // Children are deleted before parents, in the order the page uses.
    for (const char* q : {"DELETE FROM recaps", "DELETE FROM turns", "DELETE FROM sessions"})
        ASSERT_TRUE(h.exec(q).ok()) << q;
    EXPECT_EQ(h.select("SELECT COUNT(*) AS n FROM sessions").value(), (OJson::array({OJson{{"n", 0}}})));
}

// Statements from the page that would reach native code, other folders or the file's structure. On the connection
// as sqlite opens it, the first two make the process jump to a chosen address and hand out a pointer into the
// library; temp_store_directory writes temporary files into any folder.
TEST(SqlPlugin, RefusesWhatReachesPastTheRowsOfItsDatabase) {
    SqlHarness h;
    ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
    ASSERT_TRUE(h.exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('kept')").ok());
    const auto elsewhere = test_support::fresh_dir("sql-temp-elsewhere");
    const std::pair<std::string, const char*> refused[] = {
        {"SELECT fts3_tokenizer('evil', X'4041414141410000'); CREATE VIRTUAL TABLE v USING fts3(tokenize=evil)",
         "the function fts3_tokenizer"},
        {"SELECT hex(fts3_tokenizer('simple'))", "the function fts3_tokenizer"},
        {"CREATE VIRTUAL TABLE v USING fts3(tokenize=simple)", "a virtual table"},
        {"SELECT load_extension('/tmp/nothing.so')", "the function load_extension"},
        {"PRAGMA writable_schema = ON", "PRAGMA writable_schema"},
        {"PRAGMA temp_store_directory = '" + elsewhere.string() + "'", "PRAGMA temp_store_directory"},
        {"PRAGMA journal_mode = OFF", "PRAGMA journal_mode"},
        {"SELECT * FROM pragma_journal_mode", "PRAGMA journal_mode"},
        {"PRAGMA foreign_keys = OFF", "PRAGMA foreign_keys"},
        {"CREATE TRIGGER g AFTER INSERT ON t BEGIN SELECT 1; END", "a trigger"},
        {"CREATE VIEW w AS SELECT a FROM t", "a view"},
        {"CREATE TEMP TABLE x (a)", "a temporary table or index"},
        {"DROP TABLE t", "DROP"},
        {"ALTER TABLE t ADD COLUMN b", "ALTER TABLE"},
        {"SELECT printf('%s', a) FROM t", "the function printf"},
    };
    for (const auto& [q, what] : refused) {
        auto r = h.exec(q);
        ASSERT_FALSE(r.ok()) << q;
        EXPECT_EQ(r.error(), fmt::format("error returned from database: {} is refused on this connection", what)) << q;
        EXPECT_FALSE(h.select(q).ok()) << q;
    }
    // The connection is as it was: foreign keys on, the schema whole, the folder untouched.
    EXPECT_EQ(h.select("SELECT upper(a) AS a, length(a) AS n FROM t").value(),
              (OJson::array({OJson{{"a", "KEPT"}, {"n", 4}}})));
    // kSchema creates tables in this database, which shows that creation without DROP or ALTER is
    // still allowed.
    ASSERT_TRUE(h.exec(kSchema).ok());
    EXPECT_FALSE(h.exec("INSERT INTO turns (session_id, text) VALUES ($1, $2)", {"none", "x"}).ok());
    // The refused temp_store_directory left nothing in the other folder.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(SqlPlugin, TheDatabaseAndItsJournalsAreTheUsersAlone) {
    using test_support::mode_of;
    // Under a umask of 022, files would otherwise be created 0644 and folders 0755, so every 0600
    // and 0700 below comes from the plugin.
    test_support::Umask umask(022);
    {
        // The first write makes them so.
        SqlHarness h;
        const auto dir = h.app.app_config_dir().value();
        ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_EQ(mode_of(dir / "test.db"), 0600u);
        // The transaction is left open across calls, so the rollback journal exists when its mode
        // is read.
        ASSERT_TRUE(h.exec("CREATE TABLE t (a); BEGIN; INSERT INTO t VALUES (1)").ok());
        EXPECT_EQ(mode_of(dir / "test.db-journal"), 0600u);
        ASSERT_TRUE(h.exec("COMMIT").ok());
        ASSERT_TRUE(h.call("plugin:sql|close", {{"db", "sqlite:test.db"}}).ok());
        // The page may not change the journal; a file another program put in WAL mode opens in it.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "test.db").c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
        // The first write in WAL mode creates the -wal and -shm files checked next.
        ASSERT_TRUE(h.exec("INSERT INTO t VALUES (2)").ok());
        EXPECT_EQ(mode_of(dir / "test.db-wal"), 0600u);
        EXPECT_EQ(mode_of(dir / "test.db-shm"), 0600u);
        // A database in a folder of its own gets the same.
        ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:nested/inner.db"}}).ok());
        EXPECT_EQ(mode_of(dir / "nested"), 0700u);
        EXPECT_EQ(mode_of(dir / "nested" / "inner.db"), 0600u);
    }
    {
        // What an older install left open is tightened when the database is opened.
        SqlHarness h;
        const auto dir = h.app.app_config_dir().value();
        std::filesystem::create_directories(dir);
        // These are empty files with loose modes, standing in for what an older install left
        // behind. Load must tighten the folder and every listed file, not only the database.
        for (const char* name : {"test.db", "test.db-wal", "test.db-journal"}) std::ofstream(dir / name) << "";
        for (const auto& [path, mode] : {std::pair{dir, 0755},
                                         {dir / "test.db", 0644},
                                         {dir / "test.db-wal", 0644},
                                         {dir / "test.db-journal", 0664}})
            ASSERT_EQ(::chmod(path.c_str(), mode_t(mode)), 0) << path;
        ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
        EXPECT_EQ(mode_of(dir), 0700u);
        for (const char* name : {"test.db", "test.db-wal", "test.db-journal"})
            EXPECT_EQ(mode_of(dir / name), 0600u) << name;
        // After the modes are tightened, the database still accepts writes.
        EXPECT_TRUE(h.exec("CREATE TABLE t (a)").ok());
    }
}

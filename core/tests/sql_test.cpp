#include "support/files.hpp"
#include "support/plugin_harness.hpp"

#include <fmt/format.h>

using namespace shell;
using shell::fixtures::Harness;

namespace {

struct SqlHarness : Harness {
    SqlHarness() : Harness(test_support::fresh_dir("sql")) { add(sql_plugin()); }

    Result<OJson> exec(const std::string& q, Json values = Json::array()) {
        return call("plugin:sql|execute", {{"db", "sqlite:test.db"}, {"query", q}, {"values", std::move(values)}});
    }
    Result<OJson> select(const std::string& q, Json values = Json::array()) {
        return call("plugin:sql|select", {{"db", "sqlite:test.db"}, {"query", q}, {"values", std::move(values)}});
    }
};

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
    EXPECT_TRUE(std::filesystem::exists(h.app.app_config_dir().value() / "test.db"));

    ASSERT_TRUE(h.exec(kSchema).ok());
    auto orphan = h.exec("INSERT INTO turns (session_id, text) VALUES ($1, $2)", {"nope", "hi"});
    ASSERT_FALSE(orphan.ok());
    EXPECT_EQ(orphan.error(), "error returned from database: FOREIGN KEY constraint failed");

    ASSERT_TRUE(h.exec("INSERT INTO sessions (id, title) VALUES ($1, $2)", {"s1", "one"}).ok());
    auto first = h.exec("INSERT INTO turns (session_id, text) VALUES ($1, $2)", {"s1", "a"});
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), (OJson{{"rowsAffected", 1}, {"lastInsertId", 1}}));
    ASSERT_TRUE(h.exec("INSERT INTO turns (session_id, text) VALUES ($1, $2)", {"s1", "b"}).ok());

    auto deleted = h.exec("DELETE FROM sessions WHERE id = $1", {"s1"});
    ASSERT_TRUE(deleted.ok());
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
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(h.select("SELECT * FROM t WHERE a = $1", {"nothing"}).value(), OJson::array());
}

TEST(SqlPlugin, AnswersErrorsForBadInputInsteadOfRunningIt) {
    SqlHarness h;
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
    EXPECT_EQ(unloaded.error(), "database sqlite:test.db not loaded");

    ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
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
    EXPECT_EQ(h.call("plugin:sql|close", {{"db", "sqlite:test.db"}}).value(), OJson(false));
    EXPECT_FALSE(h.exec("SELECT 1").ok());
}

TEST(SqlPlugin, KeepsEveryStatementToTheOneFileItOpened) {
    SqlHarness h;
    ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
    ASSERT_TRUE(h.exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('kept')").ok());
    // A database elsewhere that could be attached and read, and the files a statement could create.
    const auto elsewhere = test_support::fresh_dir("sql-elsewhere");
    const std::string other = (elsewhere / "other.db").string();
    {
        SqlHarness o;
        ASSERT_TRUE(o.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
        ASSERT_TRUE(o.exec("CREATE TABLE secret (s TEXT); INSERT INTO secret VALUES ('s')").ok());
        std::filesystem::copy_file(o.app.app_config_dir().value() / "test.db", other);
    }
    const std::string created = (elsewhere / "created.db").string();
    const std::string copy = (elsewhere / "copy.db").string();
    const std::string uri = "file:" + (elsewhere / "uri.db").string() + "?mode=rwc";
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
    for (const auto& f : {created, copy, elsewhere.string() + "/uri.db"}) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    auto ext = h.select("SELECT load_extension('/tmp/nothing.so')");
    ASSERT_FALSE(ext.ok());
    EXPECT_EQ(ext.error(), "error returned from database: not authorized");
    // The database itself still works, its own maintenance included.
    EXPECT_TRUE(h.exec("VACUUM").ok());
    EXPECT_EQ(h.select("SELECT a FROM t").value(), (OJson::array({OJson{{"a", "kept"}}})));
}

TEST(SqlPlugin, TheDatabaseAndItsJournalsAreTheUsersAlone) {
    using test_support::mode_of;
    test_support::Umask umask(022);
    {
        // The first write makes them so.
        SqlHarness h;
        const auto dir = h.app.app_config_dir().value();
        ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:test.db"}}).ok());
        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_EQ(mode_of(dir / "test.db"), 0600u);
        ASSERT_TRUE(h.exec("CREATE TABLE t (a); BEGIN; INSERT INTO t VALUES (1)").ok());
        EXPECT_EQ(mode_of(dir / "test.db-journal"), 0600u);
        ASSERT_TRUE(h.exec("COMMIT; PRAGMA journal_mode = WAL; INSERT INTO t VALUES (2)").ok());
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
        EXPECT_TRUE(h.exec("CREATE TABLE t (a)").ok());
    }
}

// The page's history database under a full disk and an unwritable folder, through the SQL plug-in as the page
// calls it. The faults are made in a child process (a file-size limit, then dropped write access), so the test
// process keeps its own limits and rights.
#include "support/fault_child.hpp"
#include "support/plugin_harness.hpp"

#include <sqlite3.h>

#include <sys/resource.h>
#include <sys/stat.h>

using shell::Json;
using shell::OJson;

namespace {

namespace fs = std::filesystem;

constexpr const char* kHistoryRole = "history";

// The history's tables as the page creates them.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, started_at INTEGER NOT NULL, ended_at INTEGER);",
    "CREATE TABLE IF NOT EXISTS turns (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, t_start REAL NOT NULL, t_end REAL NOT NULL, source TEXT NOT NULL, speaker INTEGER, text TEXT NOT NULL, FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE);",
    "CREATE TABLE IF NOT EXISTS recaps (session_id TEXT PRIMARY KEY, json TEXT NOT NULL, FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE);",
    "CREATE INDEX IF NOT EXISTS idx_turns_session ON turns(session_id, t_start);",
};
constexpr const char* kInsertTurn =
    "INSERT INTO turns (session_id, t_start, t_end, source, speaker, text) VALUES ($1, $2, $3, $4, $5, $6)";
const std::vector<std::string> kKept = {"one", "two", "three", "after space is back"};

struct HistoryHarness : shell::fixtures::Harness {
    explicit HistoryHarness(const fs::path& base) : Harness(base) {
        add(shell::sql_plugin());
        init();
    }
    shell::Result<OJson> exec(const std::string& q, Json values = Json::array()) {
        return call("plugin:sql|execute", {{"db", "sqlite:copilot.db"}, {"query", q}, {"values", std::move(values)}});
    }
    std::vector<std::string> turn_texts() {
        auto rows = call(
            "plugin:sql|select",
            {{"db", "sqlite:copilot.db"}, {"query", "SELECT text FROM turns ORDER BY id"}, {"values", Json::array()}});
        std::vector<std::string> out;
        if (rows.ok())
            for (const auto& r : rows.value()) out.push_back(r["text"].get<std::string>());
        return out;
    }
    shell::Result<OJson> append_turn(const std::string& text) {
        return exec(kInsertTurn, {"s-1", 0.0, 1.0, "mixed", 0, text});
    }
};

// Part of the child: the database lives in QUORVEL_FAULT_DIR.
TEST(FaultHistoryChild, WritesUnderFaults) {
    SKIP_UNLESS_CHILD(kHistoryRole);
    const fs::path base = std::getenv("QUORVEL_FAULT_DIR");
    // Past the limit a write must fail with EFBIG, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    HistoryHarness h(base);
    ASSERT_TRUE(h.call("plugin:sql|load", {{"db", "sqlite:copilot.db"}}).ok());
    for (const char* statement : kSchema) ASSERT_TRUE(h.exec(statement).ok()) << statement;
    ASSERT_TRUE(h.exec("INSERT INTO sessions (id, title, started_at, ended_at) VALUES ($1, $2, $3, NULL)",
                       {"s-1", "Session", 1700000000000})
                    .ok());
    for (const char* t : {"one", "two", "three"}) ASSERT_TRUE(h.append_turn(t).ok());

    // Full: the file may not grow, and a long turn needs new pages.
    const fs::path db = base / "config" / "copilot.db";
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(fs::file_size(db));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    // The write fails with EFBIG, which the database reports as an I/O error (ENOSPC on a full disk reads
    // "database or disk is full"); either way the text is the database's, and the statement is rolled back.
    auto too_big = h.append_turn(std::string(256 * 1024, 'x'));
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error(), "error returned from database: disk I/O error");
    EXPECT_EQ(h.turn_texts(), (std::vector<std::string>{"one", "two", "three"}));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_TRUE(h.append_turn("after space is back").ok());

    // Unwritable: as root the permission bits do not bind, so give up root first.
    if (::geteuid() == 0) {
        ASSERT_EQ(::setgid(65534), 0);
        ASSERT_EQ(::setuid(65534), 0);
    } else {
        fs::permissions(base / "config", fs::perms::owner_read | fs::perms::owner_exec);
        fs::permissions(db, fs::perms::owner_read);
    }
    auto refused = h.append_turn("while read-only");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "error returned from database: attempt to write a readonly database");
    auto recap = h.exec(
        "INSERT INTO recaps (session_id, json) VALUES ($1, $2) ON CONFLICT(session_id) DO UPDATE SET json = excluded.json",
        {"s-1", "{}"});
    ASSERT_FALSE(recap.ok());
    EXPECT_EQ(recap.error(), refused.error());
    EXPECT_EQ(h.turn_texts(), kKept);
    auto other = h.call("plugin:sql|load", {{"db", "sqlite:other.db"}});
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "error returned from database: unable to open database file");
}

TEST(FaultHistory, AFullDiskOrAnUnwritableFolderFailsWritesWithTheDatabaseTextAndKeepsEarlierRows) {
    const fs::path base = test_support::fresh_dir("fault-history");
    // Everyone may pass through, so the child still reaches the file once it has given up root.
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto child =
        fault_child::run("FaultHistoryChild.WritesUnderFaults", kHistoryRole, {"QUORVEL_FAULT_DIR=" + base.string()});
    EXPECT_TRUE(fault_child::passed(child));

    // The file itself: intact, and holding exactly the rows that were accepted.
    const fs::path db = base / "config" / "copilot.db";
    fs::permissions(base / "config", fs::perms::owner_all);
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    auto collect = [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
        return 0;
    };
    ASSERT_EQ(sqlite3_exec(conn, "PRAGMA integrity_check", collect, &rows, nullptr), SQLITE_OK);
    EXPECT_EQ(rows, std::vector<std::string>{"ok"});
    rows.clear();
    ASSERT_EQ(sqlite3_exec(conn, "SELECT text FROM turns ORDER BY id", collect, &rows, nullptr), SQLITE_OK);
    EXPECT_EQ(rows, kKept);
    sqlite3_close(conn);
    fs::remove_all(base);
}

}  // namespace

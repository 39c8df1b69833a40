/*
 * Tests the updater plugin and the minisign checks it relies on. Packages are signed with the
 * minisign tool and served, together with a JSON manifest, from a local HTTP server. The plugin's
 * commands are called through a harness whose target is a file holding "old executable". check
 * must run before download_and_install. download_and_install fetches the manifest's package,
 * verifies its signature and the version named in its trusted comment, and only then replaces the
 * target; install alone refuses when no verified package exists. Other tests pin down version
 * ordering, trusted-comment parsing, the memory a large download uses, and the size limit on a
 * package.
 */
#include "support/files.hpp"
#include "support/plugin_harness.hpp"

#include "shell/minisign.hpp"
#include "shell/updater.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <boost/asio.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

using namespace shell;
using test_support::read_file;
namespace fs = std::filesystem;

namespace {

// sodium_base64_ENCODED_LEN counts a terminating NUL, so the string is sized to include it and
// then cut at the first NUL, leaving only the Base64 text. The same helper encodes both keys and
// signatures below.
std::string base64(const std::string& s) {
    std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A key pair made by the minisign tool, unencrypted, in its own folder.
struct KeyPair {
    fs::path dir;
    std::string pub_text;  // the .pub file

    // -G writes k.pub and k.key into dir, and -W leaves the secret key without a password so that
    // signing runs unattended. If the command fails, the test fails, but the constructor still
    // goes on to read k.pub.
    explicit KeyPair(const fs::path& d) : dir(d) {
        fs::create_directories(dir);
        const std::string cmd = fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1", (dir / "k.pub").string(),
                                            (dir / "k.key").string());
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        pub_text = read_file(dir / "k.pub");
    }
    // The .minisig text for `data`; legacy signs the data itself instead of its hash.
    std::string sign(const std::string& data, bool legacy = false, const std::string& comment = "release") {
        // Every call writes to the same payload file, overwriting the last one. minisign leaves
        // the signature beside it as payload.minisig, which sign_file reads back.
        const auto file = dir / "payload";
        std::ofstream(file, std::ios::binary) << data;
        return sign_file(file, legacy, comment);
    }
    std::string sign_file(const fs::path& file, bool legacy = false, const std::string& comment = "release") {
        // -l selects the legacy form, and -t sets the trusted comment that the signature also
        // covers. Every argument is single-quoted for the shell, so a comment containing a tab
        // stays one argument.
        const std::string cmd = fmt::format("minisign -S {} -s '{}' -m '{}' -t '{}' >/dev/null 2>&1",
                                            legacy ? "-l" : "", (dir / "k.key").string(), file.string(), comment);
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return read_file(file.string() + ".minisig");
    }
};

// Serves fixed bodies by path on 127.0.0.1 until destroyed; one request per connection.
class TinyServer {
public:
    // Port 0 lets the system pick a free port, and url() reads it back from the acceptor. The
    // serving thread starts at once.
    TinyServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    // accept() blocks, so after setting stop_ the destructor opens a connection to its own port to
    // wake it. serve() sees stop_ after that accept returns and leaves, and only then can join()
    // return. Errors from this connection are ignored.
    ~TinyServer() {
        stop_ = true;
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
    }
    void put(const std::string& path, std::string body) {
        std::lock_guard lock(mu_);
        bodies_[path] = std::move(body);
    }
    // Answers `path` with the contents of `file`, read and sent piece by piece.
    void put_file(const std::string& path, fs::path file) {
        std::lock_guard lock(mu_);
        files_[path] = std::move(file);
    }
    // Answers `path` with a chunked body of `size` bytes, made as it is sent.
    void put_stream(const std::string& path, std::size_t size) {
        std::lock_guard lock(mu_);
        streams_[path] = size;
    }
    // Answers `path` with a 302 to `location`.
    void redirect(const std::string& path, std::string location) {
        std::lock_guard lock(mu_);
        redirects_[path] = std::move(location);
    }

private:
    // For each connection, serve() reads up to the end of the headers and takes the method and
    // path from the request line. It answers from the first table that knows the path, in this
    // order: files, streams, redirects, bodies, and otherwise 404. The socket closes when it goes
    // out of scope at the end of each pass.
    void serve() {
        while (!stop_) {
            boost::asio::ip::tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stop_) break;
            boost::asio::streambuf buf;
            boost::asio::read_until(s, buf, "\r\n\r\n", ec);
            std::istream in(&buf);
            std::string method, path;
            in >> method >> path;
            std::string body, status = "200 OK", extra;
            std::optional<fs::path> file;
            std::optional<std::size_t> stream;
            {
                std::lock_guard lock(mu_);
                if (auto f = files_.find(path); f != files_.end()) file = f->second;
                if (auto f = streams_.find(path); f != streams_.end()) stream = f->second;
                auto it = bodies_.find(path);
                // A redirect takes precedence over a body registered for the same path. Redirects
                // and 404s leave body empty, so their replies carry Content-Length 0.
                if (auto moved = redirects_.find(path); moved != redirects_.end()) {
                    status = "302 Found";
                    extra = "Location: " + moved->second + "\r\n";
                } else if (it == bodies_.end()) {
                    status = "404 Not Found";
                } else {
                    body = it->second;
                }
            }
            if (file) {
                std::ifstream in(*file, std::ios::binary);
                boost::asio::write(s,
                                   boost::asio::buffer(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n"
                                                                   "Connection: close\r\n\r\n",
                                                                   fs::file_size(*file))),
                                   ec);
                std::vector<char> piece(64 * 1024);
                // Copies the file 64 KiB at a time, so the server never holds it whole. A write
                // error ends the loop.
                while (!ec && in.read(piece.data(), std::streamsize(piece.size())).gcount() > 0)
                    boost::asio::write(s, boost::asio::buffer(piece.data(), std::size_t(in.gcount())), ec);
                continue;
            }
            if (stream) {
                // The reply has no Content-Length, so the client learns the length only by reading
                // chunks. This lets a package over its limit be refused in the middle of the body.
                boost::asio::write(
                    s, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")), ec);
                const std::string piece(64 * 1024, 'p');
                const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
                // Sends whole 64 KiB chunks until at least size bytes have gone, so 8 MiB is 128
                // chunks and any other size is rounded up to whole chunks.
                for (std::size_t sent = 0; !ec && sent < *stream; sent += piece.size())
                    boost::asio::write(s, boost::asio::buffer(chunk), ec);
                // The zero-length chunk ends the body.
                boost::asio::write(s, boost::asio::buffer(std::string("0\r\n\r\n")), ec);
                continue;
            }
            const std::string head = fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n",
                                                 status, extra, body.size());
            boost::asio::write(s, boost::asio::buffer(head + body), ec);
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::string, std::string> bodies_;
    std::map<std::string, std::string> redirects_;
    std::map<std::string, fs::path> files_;
    std::map<std::string, std::size_t> streams_;
};

// The package is listed under linux-x86_64, the platform the harness gives the plugin. The notes
// and pub_date come back in check's answer as body and date.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return Json{{"version", version},
                {"notes", "Faster recaps"},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
}

struct UpdaterHarness {
    // dir is declared before h, so it is built before the harness that uses it. target is set only
    // in the constructor body, after h exists but before the plugin is added.
    explicit UpdaterHarness(const std::string& name, const std::string& pubkey, const std::string& endpoint,
                            std::size_t max_package = kMaxUpdatePackage)
        : dir(test_support::fresh_dir(name)), h(dir, config(pubkey, endpoint)) {
        target = dir / "app-copy";
        // Gives the target known contents and owner read, write and execute, so tests can tell
        // whether it was replaced and whether the replacement is still executable.
        std::ofstream(target, std::ios::binary) << "old executable";
        fs::permissions(target, fs::perms::owner_all);
        h.add(updater_plugin(UpdaterOptions{target, "linux-x86_64", max_package}));
        h.init();
    }
    static AppConfig config(const std::string& pubkey, const std::string& endpoint) {
        AppConfig c;
        // Every manifest version is compared against this running version.
        c.version = "0.3.0";
        c.updater.endpoints = {endpoint};
        c.updater.pubkey = pubkey;
        return c;
    }
    fs::path dir, target;
    shell::fixtures::Harness h;
};

}  // namespace

TEST(Versions, CompareInSemanticVersionOrder) {
    const std::tuple<const char*, const char*, int> cases[] = {
        {"0.3.0", "0.3.0", 0},
        {"0.3.1", "0.3.0", 1},
        {"0.10.0", "0.9.9", 1},
        {"1.0.0", "0.99.99", 1},
        {"v0.4.0", "0.3.0", 1},
        {"0.4.0-beta.1", "0.4.0", -1},
        {"0.4.0-beta.2", "0.4.0-beta.10", -1},
        {"0.4.0-alpha", "0.4.0-beta", -1},
        {"0.4.0-1", "0.4.0-alpha", -1},
        {"0.3.0+build.7", "0.3.0", 0},
        {"0.4.0-rc.1", "0.3.0", 1},
    };
    // Each case is checked in both directions, so the order must be antisymmetric. beta.2 before
    // beta.10 shows that numeric parts compare as numbers, "1" before "alpha" that numeric parts
    // come before words, and +build.7 that build metadata is ignored.
    for (const auto& [a, b, order] : cases) {
        EXPECT_EQ(compare_versions(a, b), order) << a << " vs " << b;
        EXPECT_EQ(compare_versions(b, a), -order) << b << " vs " << a;
    }
    // Two parts, four parts, letters, an empty pre-release or an empty part all give no value
    // rather than an order.
    for (const char* bad : {"", "0.3", "0.3.0.1", "x.y.z", "0.3.0-", "0..3"})
        EXPECT_FALSE(compare_versions(bad, "0.3.0").has_value()) << bad;
}

TEST(Minisign, VerifiesBothFormsAndRefusesTamperingOtherKeysAndForgedComments) {
    const auto dir = test_support::fresh_dir("minisign");
    KeyPair ours(dir / "ours"), theirs(dir / "theirs");
    const std::string data = "package bytes \x01\x02";
    // Each key is tried both as the raw .pub text and as its Base64, and each signature below is
    // also tried in both forms.
    for (const std::string& key_text : {ours.pub_text, base64(ours.pub_text)}) {
        auto key = parse_minisign_key(key_text);
        ASSERT_TRUE(key.ok()) << key.error();
        for (bool legacy : {false, true}) {
            const std::string sig = ours.sign(data, legacy);
            // Verification returns the trusted comment, here the default "release".
            EXPECT_EQ(verify_minisign(*key, data, sig).value(), "release") << "legacy=" << legacy;
            EXPECT_TRUE(verify_minisign(*key, data, base64(sig)).ok());
            EXPECT_EQ(verify_minisign(*key, data + "x", sig).error(), "signature verification failed");
        }
        // The trusted comment cannot be swapped for another.
        std::string sig = ours.sign(data);
        const auto at = sig.find("trusted comment: release");
        ASSERT_NE(at, std::string::npos);
        // Editing the comment after signing must fail with its own message, because the signature
        // also covers the comment.
        sig.replace(at, std::strlen("trusted comment: release"), "trusted comment: forged!");
        EXPECT_EQ(verify_minisign(*key, data, sig).error(),
                  "signature verification failed: the trusted comment does not match");
        // A signature by the other key pair over the same data is refused as coming from another
        // key, not as a bad signature.
        EXPECT_EQ(verify_minisign(*key, data, theirs.sign(data)).error(),
                  "signature verification failed: the package was signed with another key");
        EXPECT_EQ(verify_minisign(*key, data, "garbage").error(), "invalid signature: not a minisign signature");
    }
    // The configured key form is the .pub file in Base64: 152 characters.
    EXPECT_EQ(base64(ours.pub_text).size(), 152u);
    EXPECT_FALSE(parse_minisign_key("not a key").ok());
}

TEST(Updater, OffersANewerSignedReleaseAndInstallsItOverTheExecutable) {
    const auto keys = test_support::fresh_dir("upd-keys");
    KeyPair ours(keys / "ours");
    TinyServer server;
    const std::string package = "new executable " + std::string(100000, 'x');
    server.put("/pkg", package);
    // The trusted comment carries version:0.4.0 after a tab. The install checks this value against
    // the offered version.
    server.put("/latest.json",
               manifest("0.4.0", server.url("/pkg"), ours.sign(package, false, "timestamp:1765000000\tversion:0.4.0")));
    UpdaterHarness u("upd-ok", base64(ours.pub_text), server.url("/latest.json"));

    auto offer = u.h.call("plugin:updater|check");
    ASSERT_TRUE(offer.ok()) << offer.error();
    // The offer also reports the running version, and it carries the manifest's notes and pub_date
    // as body and date.
    EXPECT_EQ(offer.value(), (OJson{{"version", "0.4.0"},
                                    {"currentVersion", "0.3.0"},
                                    {"body", "Faster recaps"},
                                    {"date", "2026-12-01T00:00:00Z"}}));
    auto installed = u.h.call("plugin:updater|download_and_install", {{"version", "0.4.0"}});
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(read_file(u.target), package);
    // The installed file must still be executable by its owner.
    EXPECT_TRUE((fs::status(u.target).permissions() & fs::perms::owner_exec) != fs::perms::none);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(u.dir)) names.push_back(e.path().filename().string());
    // The download is written to .app-copy.update beside the target. No file of that name may
    // remain once the install is done.
    EXPECT_EQ(std::count(names.begin(), names.end(), ".app-copy.update"), 0);
}

TEST(Updater, NeverInstallsATamperedPackageOrOneSignedByAnotherKey) {
    const auto keys = test_support::fresh_dir("upd-keys2");
    KeyPair ours(keys / "ours"), theirs(keys / "theirs");
    TinyServer server;
    const std::string package = "new executable";
    // /tampered serves the signed bytes plus one extra byte, and /foreign serves the right bytes
    // under the other key's signature. The unsigned case reuses /foreign with "-" as its
    // signature.
    server.put("/tampered", package + "!");
    server.put("/foreign", package);
    struct Case {
        const char* name;
        std::string manifest;
        std::string error;
    } cases[] = {
        {"tampered", manifest("0.4.0", server.url("/tampered"), ours.sign(package)), "signature verification failed"},
        {"foreign", manifest("0.4.0", server.url("/foreign"), theirs.sign(package)),
         "signature verification failed: the package was signed with another key"},
        {"unsigned", manifest("0.4.0", server.url("/foreign"), "-"), "invalid signature: not a minisign signature"},
    };
    for (const auto& c : cases) {
        server.put("/latest.json", c.manifest);
        UpdaterHarness u(std::string("upd-") + c.name, base64(ours.pub_text), server.url("/latest.json"));
        // check succeeds in every case, because the signature is read only at download.
        ASSERT_TRUE(u.h.call("plugin:updater|check").ok()) << c.name;
        auto r = u.h.call("plugin:updater|download_and_install", {{"version", "0.4.0"}});
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(read_file(u.target), "old executable") << c.name;
        // install with the same version must also fail, so a refused download leaves nothing that
        // can be installed.
        EXPECT_EQ(u.h.call("plugin:updater|install", {{"version", "0.4.0"}}).error(),
                  "no verified update package is downloaded");
    }
}

TEST(Updater, AnswersNullWhenNothingIsNewerAndErrorsWhenTheFeedFails) {
    const auto keys = test_support::fresh_dir("upd-keys3");
    KeyPair ours(keys / "ours");
    TinyServer server;
    const std::string pub = base64(ours.pub_text);
    // An equal version, an older one and a pre-release of the running version all give null. The
    // signature "x" is never checked because no download follows.
    for (const char* version : {"0.3.0", "0.2.9", "0.3.0-rc.1"}) {
        server.put("/latest.json", manifest(version, server.url("/pkg"), "x"));
        UpdaterHarness u("upd-none", pub, server.url("/latest.json"));
        auto r = u.h.call("plugin:updater|check");
        ASSERT_TRUE(r.ok()) << version << ": " << r.error();
        EXPECT_TRUE(r->is_null()) << version;
        // With nothing pending, download_and_install refuses before fetching anything.
        EXPECT_EQ(u.h.call("plugin:updater|download_and_install").error(), "no update is pending: check first");
    }
    {
        UpdaterHarness u("upd-404", pub, server.url("/missing.json"));
        EXPECT_EQ(u.h.call("plugin:updater|check").error(),
                  "could not fetch " + server.url("/missing.json") + ": HTTP status 404");
    }
    {
        // A feed that redirects to itself fails at once instead of looping until the deadline.
        server.redirect("/loop.json", "/loop.json");
        UpdaterHarness u("upd-loop", pub, server.url("/loop.json"));
        EXPECT_EQ(u.h.call("plugin:updater|check").error(),
                  "could not fetch " + server.url("/loop.json") + ": Maximum (10) redirects followed");
    }
    // This manifest offers a newer version but has no entry for linux-x86_64.
    server.put("/bad.json", "{\"version\": \"0.5.0\", \"platforms\": {}}");
    UpdaterHarness u("upd-noplat", pub, server.url("/bad.json"));
    EXPECT_EQ(u.h.call("plugin:updater|check").error(), "the update manifest has no package for linux-x86_64");
}

TEST(Minisign, FieldsOfATrustedComment) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"version:0.4.0", "version", "0.4.0"},
        {"timestamp:1765000000\tfile:quorvelai\tversion:0.4.0 hashed", "version", "0.4.0"},
        {"version:0.4.0\tfile:x", "file", "x"},
        {"release", "version", ""},
        {"subversion:0.9.0 version:0.4.0", "version", "0.4.0"},
        {"versions:0.9.0", "version", ""},
        {"version: 0.9.0", "version", ""},
        {"", "version", ""},
    };
    // The name must match a whole field, so "subversion" and "versions" do not match "version".
    // The value ends at whitespace, so a space after the colon leaves it empty.
    for (const auto& [comment, name, value] : cases) EXPECT_EQ(trusted_comment_field(comment, name), value) << comment;
}

TEST(Updater, InstallsOnlyTheVersionItsSignatureNames) {
    const auto keys = test_support::fresh_dir("upd-keys4");
    KeyPair ours(keys / "ours");
    TinyServer server;
    // An older release, signed in its day: the same key, its own version in the trusted comment.
    const std::string old_package = "executable 0.2.0";
    // Every case serves the same old package; only the offered version and the signed comment
    // change.
    server.put("/old", old_package);
    struct Case {
        const char* name;
        std::string offered;
        std::string comment;
        std::string error;
    } cases[] = {
        {"an old package under a newer number", "0.4.0", "timestamp:1700000000\tversion:0.2.0",
         "signature verification failed: the package is signed as version 0.2.0, not 0.4.0"},
        {"a signature without a version", "0.4.0", "release",
         "signature verification failed: the signature names no version for the package"},
        {"the running version signed, offered as newer", "0.4.0", "version:0.3.0",
         "signature verification failed: the package is signed as version 0.3.0, not 0.4.0"},
        {"a pre-release of the offered version", "0.4.0", "version:0.4.0-rc.1",
         "signature verification failed: the package is signed as version 0.4.0-rc.1, not 0.4.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new manifest whose signature covers old_package with that case's
        // comment.
        server.put("/latest.json", manifest(c.offered, server.url("/old"), ours.sign(old_package, false, c.comment)));
        UpdaterHarness u(std::string("upd-ver"), base64(ours.pub_text), server.url("/latest.json"));
        ASSERT_TRUE(u.h.call("plugin:updater|check").ok());
        auto r = u.h.call("plugin:updater|download_and_install", {{"version", c.offered}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(read_file(u.target), "old executable");
        EXPECT_EQ(u.h.call("plugin:updater|install", {{"version", c.offered}}).error(),
                  "no verified update package is downloaded");
    }
    // Signed for what it is, and newer: installed.
    server.put("/latest.json", manifest("0.4.0", server.url("/old"), ours.sign(old_package, false, "version:v0.4.0")));
    UpdaterHarness u("upd-ver-ok", base64(ours.pub_text), server.url("/latest.json"));
    ASSERT_TRUE(u.h.call("plugin:updater|check").ok());
    auto r = u.h.call("plugin:updater|download_and_install", {{"version", "0.4.0"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(u.target), old_package);
}

namespace {

// The peak of this process's resident memory, in bytes.
std::size_t peak_resident() {
    // VmHWM is given in kB, hence the multiplication by 1024. If the line is not found, the
    // function returns 0.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // The names are sorted, so two listings of the same folder compare equal whatever order the
    // directory returns.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A package goes from the network to a file and is verified there: downloading and installing a large one raises
// the process's peak memory by far less than its size.
TEST(Updater, StreamsThePackageToDiskAndVerifiesItThere) {
    const auto keys = test_support::fresh_dir("upd-keys5");
    KeyPair ours(keys / "ours");
    // 96 MiB, written 1 MiB at a time.
    constexpr std::size_t kSize = 96u << 20;
    const fs::path package = keys / "package";
    {
        std::ofstream out(package, std::ios::binary);
        std::string piece(1 << 20, '\0');
        for (std::size_t i = 0; i < kSize / piece.size(); ++i) {
            // One byte in every 4096 is set from the piece index and offset; for example, piece 2
            // at offset 8192 holds char(4). Pieces therefore differ, and a misplaced piece fails
            // the byte comparison below.
            for (std::size_t j = 0; j < piece.size(); j += 4096) piece[j] = char(i + j / 4096);
            out.write(piece.data(), std::streamsize(piece.size()));
        }
    }
    TinyServer server;
    server.put_file("/pkg", package);
    server.put("/latest.json", manifest("0.4.0", server.url("/pkg"), ours.sign_file(package, false, "version:0.4.0")));
    UpdaterHarness u("upd-big", base64(ours.pub_text), server.url("/latest.json"));
    ASSERT_TRUE(u.h.call("plugin:updater|check").ok());
    const auto files_before = names_in(u.dir);

    // Writing 5 to clear_refs resets the peak resident size to the current size, so the
    // measurement does not include earlier tests.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident now
    const std::size_t before = peak_resident();
    // The 120 s timeout leaves room for writing, verifying and installing 96 MiB.
    auto r =
        u.h.call("plugin:updater|download_and_install", {{"version", "0.4.0"}}, "overlay", std::chrono::seconds(120));
    ASSERT_TRUE(r.ok()) << r.error();
    // The peak may rise by less than 24 MiB, a quarter of the package, which rules out holding the
    // whole package in memory.
    EXPECT_LT(peak_resident() - before, 24u << 20);
    // Both the size and the bytes must match, showing that the whole package arrived in order.
    EXPECT_EQ(fs::file_size(u.target), kSize);
    EXPECT_EQ(read_file(u.target), read_file(package));
    EXPECT_EQ(names_in(u.dir), files_before);  // the package file became the executable
}

// A package longer than the updater takes ends the download at that length; nothing is left beside the
// executable and nothing can be installed.
TEST(Updater, RefusesAPackageOverItsLimitAndLeavesNoFileBehind) {
    const auto keys = test_support::fresh_dir("upd-keys6");
    KeyPair ours(keys / "ours");
    TinyServer server;
    // The package is 8 MiB, sent chunked with no length, against a 1 MiB limit (1048576 bytes) set
    // below, so the updater must stop in the middle of the body.
    server.put_stream("/long", 8u << 20);
    // The signature covers other data, but the download fails on its length before the signature
    // is checked.
    server.put("/latest.json", manifest("0.4.0", server.url("/long"), ours.sign("whatever", false, "version:0.4.0")));
    UpdaterHarness u("upd-huge", base64(ours.pub_text), server.url("/latest.json"), 1u << 20);
    const auto before = names_in(u.dir);
    ASSERT_TRUE(u.h.call("plugin:updater|check").ok());
    auto r = u.h.call("plugin:updater|download_and_install", {{"version", "0.4.0"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "could not fetch " + server.url("/long") +
                             ": the reply's body is longer than the 1048576 bytes this request takes");
    // The same listing as before shows that no partial download is left beside the executable.
    EXPECT_EQ(names_in(u.dir), before);
    EXPECT_EQ(read_file(u.target), "old executable");
    EXPECT_EQ(u.h.call("plugin:updater|install", {{"version", "0.4.0"}}).error(),
              "no verified update package is downloaded");
}

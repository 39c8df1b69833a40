// Updater: asks the configured feed for a signed release newer than the running version, downloads its package,
// verifies it against the configured minisign key, requires the signature's trusted comment to name that version
// ("version:0.4.0") and installs it by replacing the executable file atomically.
// The feed's HTTP work runs on the peer pool, the install on the blocking pool.
#include "updater.hpp"

#include "minisign.hpp"
#include "op_table.hpp"
#include "plugins.hpp"

#include "platform/file.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

#include <sys/utsname.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace shell {

namespace fs = std::filesystem;

namespace {

// After a successful parse, core holds exactly three numbers; pre holds the dot-separated
// pre-release identifiers and stays empty for a plain release.
struct Version {
    std::vector<unsigned long> core;
    std::vector<std::string> pre;
};

// Strips one leading "v" or "V" and any "+build" suffix, then splits at the first "-". For
// example, "v1.2.3-rc.1+b5" gives core [1,2,3] and pre ["rc","1"]. "1.2", "1..2.3" and "1.2.3-"
// give nullopt.
std::optional<Version> parse_version(std::string s) {
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
    if (auto plus = s.find('+'); plus != std::string::npos) s.erase(plus);
    Version v;
    std::string pre;
    if (auto dash = s.find('-'); dash != std::string::npos) {
        pre = s.substr(dash + 1);
        s.erase(dash);
        // A dash must be followed by at least one identifier, so "1.2.3-" is refused.
        if (pre.empty()) return std::nullopt;
    }
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, '.')) {
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        v.core.push_back(std::stoul(part));
    }
    if (v.core.size() != 3) return std::nullopt;
    std::stringstream pin(pre);
    // The emptiness check keeps a release's pre list empty; an empty identifier, as in
    // "1.0.0-a..b", refuses the whole version.
    while (!pre.empty() && std::getline(pin, part, '.')) {
        if (part.empty()) return std::nullopt;
        v.pre.push_back(part);
    }
    return v;
}

// Non-empty and made only of ASCII digits.
bool numeric(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

// Gives -1, 0 or 1 for a before, equal to or after b, and nullopt when either side does not parse.
// Build metadata is dropped by the parser, so "1.0.0+a" equals "1.0.0+b". Core numbers compare as
// numbers: 1.2.3 against 1.10.0 gives -1, because 2 < 10.
std::optional<int> compare_versions(const std::string& a, const std::string& b) {
    auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    for (size_t i = 0; i < 3; ++i)
        if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
    // A pre-release comes before its release; identifiers compare numerically when both are numbers.
    if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
    // The first differing identifier decides. With "alpha.2" against "alpha.10", the numbers
    // compare as 2 < 10, giving -1. A numeric identifier sorts before a textual one ("1" <
    // "beta"), and two textual ones compare by bytes.
    for (size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
        const auto &x = va->pre[i], &y = vb->pre[i];
        if (x == y) continue;
        if (numeric(x) && numeric(y)) return std::stoul(x) < std::stoul(y) ? -1 : 1;
        if (numeric(x) != numeric(y)) return numeric(x) ? -1 : 1;
        return x < y ? -1 : 1;
    }
    // When one list is a prefix of the other, the longer one is later, so "1.0.0-alpha" <
    // "1.0.0-alpha.1".
    return va->pre.size() == vb->pre.size() ? 0 : (va->pre.size() < vb->pre.size() ? -1 : 1);
}

// The body is parsed without exceptions, and a malformed body yields a discarded value that fails
// the object check. The text helper turns a missing or non-string field into "". That makes notes
// and pub_date optional, while version, url and signature must be present and non-empty.
Result<ReleaseManifest> parse_manifest(const std::string& body, const std::string& platform) {
    const Json j = Json::parse(body, nullptr, false);
    if (!j.is_object()) return err("the update manifest is not valid JSON");
    auto text = [&](const Json& o, const char* key) -> std::string {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    ReleaseManifest m;
    m.version = text(j, "version");
    if (!parse_version(m.version)) return err(fmt::format("the update manifest has an invalid version: {}", m.version));
    m.notes = text(j, "notes");
    m.pub_date = text(j, "pub_date");
    auto platforms = j.find("platforms");
    // The key is options_.platform, by default the "linux-<machine>" text of default_platform, so
    // the feed must list exactly that name.
    if (platforms == j.end() || !platforms->is_object() || !platforms->contains(platform) ||
        !(*platforms)[platform].is_object())
        return err(fmt::format("the update manifest has no package for {}", platform));
    const Json& p = (*platforms)[platform];
    m.url = text(p, "url");
    m.signature = text(p, "signature");
    if (m.url.empty() || m.signature.empty())
        return err(fmt::format("the update manifest's package for {} has no url or no signature", platform));
    return m;
}

namespace {

// The url is kept before the request is handed over, for the error texts. Only status 200 with a
// complete body counts as success; any other status fails, naming the number.
Result<platform::HttpResponse> http_get(platform::HttpRequest request) {
    const std::string url = request.url;
    auto r = platform::http_request(request);
    if (!r) return err(fmt::format("could not fetch {}: {}", url, r.error()));
    if (r->status != 200) return err(fmt::format("could not fetch {}: HTTP status {}", url, r->status));
    if (!r->body_complete) return err(fmt::format("could not fetch {}: the body did not arrive in time", url));
    return r;
}

// The manifest is a few hundred bytes.
constexpr std::size_t kMaxManifest = 1024 * 1024;

// From the call to the end of the manifest, and of the package.
constexpr std::chrono::milliseconds kCheckTime{30000};
// Ten minutes for the package against thirty seconds for the manifest.
constexpr std::chrono::milliseconds kDownloadTime{600000};

// The text the peer-pool helper answers with when the deadline passes before the work starts.
std::string not_in_time(std::chrono::milliseconds deadline) {
    return fmt::format("timed out after {} milliseconds: every connection was busy, so the feed was not asked",
                       deadline.count());
}

// uname's machine field, e.g. "linux-x86_64" on a 64-bit Intel machine.
std::string default_platform() {
    struct utsname u {};
    ::uname(&u);
    return fmt::format("linux-{}", u.machine);
}

// The calls have to come in order. check stores a newer release in pending_; download needs
// pending_ and leaves a verified package in package_; install takes package_ and commits it. A new
// check replaces the pending release and drops any package.
class UpdaterPlugin : public OpTablePlugin {
public:
    explicit UpdaterPlugin(UpdaterOptions options) : options_(std::move(options)) {
        if (options_.platform.empty()) options_.platform = default_platform();
        // The feed's calls wait on its server: they run on the peer pool, each within its deadline.
        op("check", [this](Invocation& inv, AppHandle& app) {
            answer_on_peer_pool(
                app, inv, kCheckTime, [this, &app](std::chrono::milliseconds left) { return check(app, left); },
                not_in_time(kCheckTime));
        });
        op("download", [this](Invocation& inv, AppHandle& app) {
            // An empty version means whatever release is pending.
            const std::string version = opt_text_arg(inv, "version");
            answer_on_peer_pool(
                app, inv, kDownloadTime,
                [this, &app, version](std::chrono::milliseconds left) -> Result<OJson> {
                    auto r = download(app, version, left);
                    if (!r) return Error{r.error()};
                    return OJson(nullptr);
                },
                not_in_time(kDownloadTime));
        });
        op("install", [this](Invocation& inv, AppHandle& app) {
            const std::string version = opt_text_arg(inv, "version");
            answer_blocking(app, inv, [this, version]() -> Result<OJson> {
                auto r = install(version);
                if (!r) return Error{r.error()};
                return OJson(nullptr);
            });
        });
        // Download and install share the one download deadline and both run on the peer-pool
        // thread.
        op("download_and_install", [this](Invocation& inv, AppHandle& app) {
            const std::string version = opt_text_arg(inv, "version");
            answer_on_peer_pool(
                app, inv, kDownloadTime,
                [this, &app, version](std::chrono::milliseconds left) -> Result<OJson> {
                    auto r = download(app, version, left);
                    if (!r) return Error{r.error()};
                    auto i = install(version);
                    if (!i) return Error{i.error()};
                    return OJson(nullptr);
                },
                not_in_time(kDownloadTime));
        });
    }

    std::string family() const override { return "updater"; }

    void init(AppHandle&) override {
        // Resolved now: after an install, the system names the replaced (deleted) file.
        if (options_.install_target.empty()) options_.install_target = platform::executable_path();
    }

private:
    // Endpoints are tried in order, and a fetch failure moves on to the next. A manifest that does
    // not parse, or a version that cannot be compared, ends the check at once without trying the
    // others. Each request is given the same remaining time `left`.
    Result<OJson> check(AppHandle& app, std::chrono::milliseconds left) {
        const auto& cfg = app.config().updater;
        if (cfg.endpoints.empty()) return err("no update endpoint is configured");
        if (cfg.pubkey.empty()) return err("no update public key is configured");
        std::string last_error;
        for (const auto& endpoint : cfg.endpoints) {
            auto reply = http_get({.url = endpoint, .timeout = left, .max_body = kMaxManifest});
            if (!reply) {
                last_error = reply.error();
                continue;
            }
            auto m = parse_manifest(reply->body, options_.platform);
            if (!m) return Error{m.error()};
            auto order = compare_versions(m->version, app.config().version);
            if (!order) return err(fmt::format("cannot compare version {} with {}", m->version, app.config().version));
            std::lock_guard lock(mu_);
            // A release equal to or older than the running version is no update: the answer is
            // null and nothing stays pending.
            if (*order <= 0) {
                pending_.reset();
                return OJson(nullptr);
            }
            // Dropping package_ here keeps a package downloaded for an earlier pending release
            // from being installed under the new one.
            pending_ = *m;
            package_.reset();
            return OJson{{"version", m->version},
                         {"currentVersion", app.config().version},
                         {"body", m->notes},
                         {"date", m->pub_date}};
        }
        // Reached only when every endpoint failed to fetch; the last endpoint's error is reported.
        return err(last_error);
    }

    // Returns a copy, so the caller works on the release without holding mu_.
    Result<ReleaseManifest> pending(const std::string& version) {
        std::lock_guard lock(mu_);
        if (!pending_) return err("no update is pending: check first");
        if (!version.empty() && version != pending_->version)
            return err(fmt::format("update {} is not the pending update {}", version, pending_->version));
        return *pending_;
    }

    // The package goes straight to a file beside the executable, is verified from there, and the install renames
    // it over the executable: it is never held in memory.
    Result<void> download(AppHandle& app, const std::string& version, std::chrono::milliseconds left) {
        auto m = pending(version);
        if (!m) return Error{m.error()};
        auto key = parse_minisign_key(app.config().updater.pubkey);
        if (!key) return Error{key.error()};
        if (options_.install_target.empty()) return err("cannot find the executable to update");
        std::error_code ec;
        // Fails before any download when the target is gone, reporting ENOENT's text if the check
        // itself raised no error.
        if (!fs::exists(options_.install_target, ec)) {
            const std::string why = ec ? ec.message() : std::strerror(ENOENT);
            return err(fmt::format("cannot install over {}: {}", options_.install_target.string(), why));
        }
        auto file = std::make_unique<platform::FileReplacement>(options_.install_target);
        if (file->fd() < 0)
            return err(
                fmt::format("cannot install over {}: {}", options_.install_target.string(), file->status().reason()));
        platform::HttpRequest request{.url = m->url, .timeout = left};
        request.max_body = options_.max_package;
        // Each received chunk goes straight into the replacement file.
        request.body_sink = [&file](std::string_view bytes) { return file->write(bytes); };
        auto reply = http_get(std::move(request));
        if (!reply) {
            // When writing the file failed, that failure is the cause and is reported instead of
            // the transfer's error.
            if (file->status().error)
                return err(fmt::format("cannot install over {}: {}", options_.install_target.string(),
                                       file->status().reason()));
            return Error{reply.error()};
        }
        auto verified = verify_minisign_file(*key, file->fd(), m->signature);
        if (!verified) return Error{verified.error()};
        // The manifest is not signed, only the package and its trusted comment: the version the comment names is
        // the package's, so an older signed package offered under a newer number is refused.
        // It is newer than the running version, as check() made sure of the offered one.
        const std::string signed_version = trusted_comment_field(*verified, "version");
        if (signed_version.empty())
            return err("signature verification failed: the signature names no version for the package");
        // Any result other than 0 is refused, including nullopt for an unparsable signed version.
        // For example, a package signed "0.3.9" offered as "0.4.0" compares as -1, while "v0.4.0"
        // matches "0.4.0".
        if (compare_versions(signed_version, m->version) != 0)
            return err(fmt::format("signature verification failed: the package is signed as version {}, not {}",
                                   signed_version, m->version));
        std::lock_guard lock(mu_);
        // Replaces, and so drops, any package downloaded earlier.
        package_ = std::move(file);
        package_version_ = m->version;
        return {};
    }

    // The package is moved out under the lock, so it is committed at most once. After a failed
    // commit, no package remains and a new download is needed.
    Result<void> install(const std::string& version) {
        std::unique_ptr<platform::FileReplacement> file;
        {
            std::lock_guard lock(mu_);
            // A version that names a release other than the downloaded one, for example "0.4.1"
            // when "0.4.0" was downloaded, is refused.
            if (!package_ || (!version.empty() && version != package_version_))
                return err("no verified update package is downloaded");
            file = std::move(package_);
        }
        if (auto r = file->commit(); !r)
            return err(fmt::format("cannot install over {}: {}", options_.install_target.string(), r.reason()));
        return {};
    }

    UpdaterOptions options_;
    std::mutex mu_;  // guards pending_ and the package (operations run on the peer and blocking pools)
    // Set by check to the newer release the feed offered; reset when the feed offers none.
    std::optional<ReleaseManifest> pending_;
    std::unique_ptr<platform::FileReplacement> package_;  // the verified package waiting for install
    // The release version package_ was verified for; install compares a requested version with it.
    std::string package_version_;
};

}  // namespace

std::unique_ptr<Plugin> updater_plugin(UpdaterOptions options) {
    return std::make_unique<UpdaterPlugin>(std::move(options));
}

}  // namespace shell

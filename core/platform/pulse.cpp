#include "pulse.hpp"

#include <mutex>

namespace platform::pulse {

namespace {

struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
};

void signal_loop(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// Waits, with the loop locked, until `op` is done or cancelled (a dying context cancels every operation).
bool wait_for(pa_threaded_mainloop* loop, pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

struct Query {
    pa_threaded_mainloop* loop;
    std::vector<SourceInfo> sources;
    std::string text;
    bool found = false;
};

void collect_source(pa_context*, const pa_source_info* info, int eol, void* p) {
    auto* q = static_cast<Query*>(p);
    if (eol) {
        pa_threaded_mainloop_signal(q->loop, 0);
        return;
    }
    q->sources.push_back({info->name ? info->name : "", info->monitor_of_sink != PA_INVALID_INDEX, info->sample_spec,
                          info->description ? info->description : ""});
}

}  // namespace

shell::Result<std::shared_ptr<Connection>> Connection::open(const std::string& server) {
    std::shared_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return shell::err("cannot create the sound server main loop");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Quorvel AI");
    if (!c->ctx_) return shell::err("cannot create the sound server context");
    pa_context_set_state_callback(c->ctx_, signal_loop, c->loop_);
    if (pa_context_connect(c->ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return shell::err(pa_strerror(pa_context_errno(c->ctx_)));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return shell::err("cannot start the sound server main loop");
    Lock lock(c->loop_);
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(c->ctx_);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) return shell::err(c->error_text());
        pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
}

Connection::~Connection() {
    if (ctx_) {
        {
            Lock lock(loop_);
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
    }
    if (loop_) {
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

std::string Connection::error_text() { return pa_strerror(pa_context_errno(ctx_)); }

bool Connection::alive() {
    Lock lock(loop_);
    return pa_context_get_state(ctx_) == PA_CONTEXT_READY;
}

shell::Result<std::string> Connection::default_source_name() {
    Lock lock(loop_);
    Query q{loop_};
    auto* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* info, void* p) {
            auto* q = static_cast<Query*>(p);
            if (info && info->default_source_name) q->text = info->default_source_name, q->found = true;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q);
    if (!wait_for(loop_, op)) return shell::err(error_text());
    if (!q.found || q.text.empty()) return shell::err("the sound server has no default source");
    return q.text;
}

shell::Result<std::string> Connection::default_sink_monitor_name() {
    Lock lock(loop_);
    Query q{loop_};
    auto* op = pa_context_get_sink_info_by_name(
        ctx_, "@DEFAULT_SINK@",
        [](pa_context*, const pa_sink_info* info, int eol, void* p) {
            auto* q = static_cast<Query*>(p);
            if (!eol && info && info->monitor_source_name) q->text = info->monitor_source_name, q->found = true;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q);
    if (!wait_for(loop_, op) && !q.found) return shell::err(error_text());
    if (!q.found) return shell::err("the sound server has no default sink");
    return q.text;
}

shell::Result<SourceInfo> Connection::source(const std::string& name) {
    Lock lock(loop_);
    Query q{loop_};
    auto* op = pa_context_get_source_info_by_name(ctx_, name.c_str(), collect_source, &q);
    if (!wait_for(loop_, op) && q.sources.empty()) return shell::err(error_text());
    if (q.sources.empty()) return shell::err(error_text());
    return q.sources.front();
}

shell::Result<std::vector<SourceInfo>> Connection::sources() {
    Lock lock(loop_);
    Query q{loop_};
    auto* op = pa_context_get_source_info_list(ctx_, collect_source, &q);
    if (!wait_for(loop_, op)) return shell::err(error_text());
    return std::move(q.sources);
}

shell::Result<std::shared_ptr<Connection>> ConnectionCache::get() {
    std::lock_guard lock(mu_);
    if (conn_ && conn_->alive()) return conn_;
    conn_.reset();
    auto c = Connection::open(server_);
    if (!c) return c;
    conn_ = *c;
    return conn_;
}

shell::Result<std::unique_ptr<RecordStream>> RecordStream::open(std::shared_ptr<Connection> conn,
                                                                const std::string& source, const pa_sample_spec& spec,
                                                                std::size_t fragment_frames, DataFn on_data,
                                                                ErrorFn on_error) {
    std::unique_ptr<RecordStream> r(new RecordStream());
    r->conn_ = std::move(conn);
    r->on_data_ = std::move(on_data);
    r->on_error_ = std::move(on_error);
    pa_threaded_mainloop* loop = r->conn_->loop();
    Lock lock(loop);
    if (!pa_sample_spec_valid(&spec)) return shell::err("invalid sample specification");
    r->stream_ = pa_stream_new(r->conn_->context(), "Quorvel AI capture", &spec, nullptr);
    if (!r->stream_) return shell::err(r->conn_->error_text());
    pa_stream_set_state_callback(r->stream_, on_state, r.get());
    pa_stream_set_read_callback(r->stream_, on_read, r.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(fragment_frames * pa_frame_size(&spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(r->stream_, source.c_str(), &attr, flags) < 0)
        return shell::err(r->conn_->error_text());
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(r->stream_);
        if (st == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(st)) return shell::err(r->conn_->error_text());
        pa_threaded_mainloop_wait(loop);
    }
    r->ready_ = true;
    return r;
}

RecordStream::~RecordStream() {
    if (!stream_) return;
    Lock lock(conn_->loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

shell::Result<void> RecordStream::start() {
    Lock lock(conn_->loop());
    struct Ack {
        pa_threaded_mainloop* loop;
        bool ok = false;
    } ack{conn_->loop()};
    auto* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* p) {
            auto* a = static_cast<Ack*>(p);
            a->ok = success != 0;
            pa_threaded_mainloop_signal(a->loop, 0);
        },
        &ack);
    if (!wait_for(conn_->loop(), op) || !ack.ok) return shell::err(conn_->error_text());
    return {};
}

void RecordStream::on_state(pa_stream* s, void* p) {
    auto* self = static_cast<RecordStream*>(p);
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (self->ready_ && st == PA_STREAM_FAILED && self->on_error_) self->on_error_(self->conn_->error_text());
}

void RecordStream::on_read(pa_stream* s, std::size_t, void* p) {
    auto* self = static_cast<RecordStream*>(p);
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        if (data) self->on_data_(data, bytes);  // a hole (data == nullptr) is skipped
        pa_stream_drop(s);
    }
}

}  // namespace platform::pulse

/*
 * Gives each Connection a threaded main loop and context, and sends its queries with the loop
 * locked. wait_answer waits for each answer, with a timer as the bound. A query left unanswered
 * marks the connection stalled, and stall sends a server-info probe whose answer clears the mark.
 * ConnectionCache shares one connection and reopens it once it breaks. RecordStream connects
 * corked, and a stream that follows a default joins the connection's followers. Server events and
 * move notices then make it move itself or check its device. Its callbacks run on the loop thread
 * with the lock held, and end runs on_end only once.
 */
#include "pulse.hpp"

#include <mutex>
#include <utility>

namespace platform::pulse {

namespace {

// Holds the main loop's lock for its scope, so calls into the context and streams do not race the
// loop's thread.
struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
};

// The context's state callback; it wakes any pa_threaded_mainloop_wait, so open's wait re-checks
// the state on each change.
void signal_loop(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// Fires at the deadline and wakes the waiter, so the wait ends even when the server sends nothing.
void signal_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Waits, with `loop` locked, until `done()` holds or `kAnswerTime` has passed; a timer on the loop wakes the wait.
bool wait_answer(pa_threaded_mainloop* loop, pa_context* ctx, const std::function<bool()>& done) {
    // Checked first, so no timer is made when the answer is already in.
    if (done()) return true;
    // In microseconds of the loop's clock: with kAnswerTime at 2000 ms, the deadline is now plus
    // 2,000,000 µs.
    const pa_usec_t deadline =
        pa_rtclock_now() + static_cast<pa_usec_t>(std::chrono::microseconds(kAnswerTime).count());
    pa_time_event* timer = pa_context_rttime_new(ctx, deadline, signal_timer, loop);
    // Without a timer, a silent server would block the wait for good, so a missing timer counts as
    // no answer.
    if (!timer) return false;
    bool answered = false;
    while (!(answered = done()) && pa_rtclock_now() < deadline) pa_threaded_mainloop_wait(loop);
    pa_threaded_mainloop_get_api(loop)->time_free(timer);
    return answered;
}

// Drops an operation and the callback it would still call.
void cancel(pa_operation*& op) {
    // Cancelling keeps the operation's callback from running later against a Query or stream that
    // is gone.
    if (!op) return;
    pa_operation_cancel(op);
    pa_operation_unref(op);
    // Nulled so that a second cancel of the same slot, as end followed by the destructor does,
    // changes nothing.
    op = nullptr;
}

// The answer slot of one query, on the caller's stack; `finish` either sees the operation end or
// cancels it, so the callback never outlives it.
struct Query {
    pa_threaded_mainloop* loop;
    std::vector<SourceInfo> sources;
    std::string text;
    bool found = false;
};

// Called once per source and then once with `eol`; only the final call wakes the waiter.
void collect_source(pa_context*, const pa_source_info* info, int eol, void* p) {
    auto* q = static_cast<Query*>(p);
    if (eol) {
        pa_threaded_mainloop_signal(q->loop, 0);
        return;
    }
    // A source is a monitor when it names a valid sink; a null name or description becomes an
    // empty string.
    q->sources.push_back({info->name ? info->name : "", info->monitor_of_sink != PA_INVALID_INDEX, info->sample_spec,
                          info->description ? info->description : ""});
}

}  // namespace

shell::Result<std::shared_ptr<Connection>> Connection::open(const std::string& server) {
    // `new` because the constructor is private. An early return destroys `c`, and the destructor
    // copes with a null loop or context.
    std::shared_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return shell::err("cannot create the sound server main loop");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Quorvel AI");
    if (!c->ctx_) return shell::err("cannot create the sound server context");
    pa_context_set_state_callback(c->ctx_, signal_loop, c->loop_);
    // An empty `server` becomes null, meaning the environment's default; PA_CONTEXT_NOAUTOSPAWN
    // keeps libpulse from starting a server.
    if (pa_context_connect(c->ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return shell::err(pa_strerror(pa_context_errno(c->ctx_)));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return shell::err("cannot start the sound server main loop");
    Lock lock(c->loop_);
    // A stopped server accepts the connection (the kernel does) and never answers the handshake.
    c->wait_answer([&] {
        const pa_context_state_t st = pa_context_get_state(c->ctx_);
        // Stops at READY or at any failed or terminated state, the states PA_CONTEXT_IS_GOOD
        // rejects.
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    const pa_context_state_t st = pa_context_get_state(c->ctx_);
    if (st == PA_CONTEXT_READY) return c;
    // Still connecting when the wait ran out. On any error return, the lock goes before `c`,
    // because locals are destroyed in reverse order, so the destructor can lock again.
    if (PA_CONTEXT_IS_GOOD(st)) return shell::err(kNotAnswering);
    return shell::err(c->error_text());
}

Connection::~Connection() {
    if (ctx_) {
        {
            // The lock ends with this inner block, before pa_threaded_mainloop_stop, which must
            // not be called with the lock held.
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

Connection::Health Connection::health() {
    Lock lock(loop_);
    // Any state but READY, still connecting included, reports Broken, which makes ConnectionCache
    // reopen.
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return Health::Broken;
    return stalled_ ? Health::Stalled : Health::Ready;
}

bool Connection::wait_answer(const std::function<bool()>& done) { return pulse::wait_answer(loop_, ctx_, done); }

shell::Result<void> Connection::finish(pa_operation* op) {
    // On a stalled connection, a given operation is cancelled unsent-for, without any wait.
    if (stalled_) {
        cancel(op);
        return shell::err(kNotAnswering);
    }
    // A null operation means libpulse could not send the request, and the context's error says
    // why.
    if (!op) return shell::err(error_text());
    if (!wait_answer([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; })) {
        // Cancelled before stalling, so a callback pointing into the caller's stack cannot run
        // after the return.
        cancel(op);
        stall();
        return shell::err(kNotAnswering);
    }
    // An operation can also leave RUNNING as CANCELLED (for example, when the context dies), which
    // is a failure.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    if (!done) return shell::err(error_text());
    return {};
}

void Connection::stall() {
    stalled_ = true;
    // Only one probe at a time, and none on a context that is not READY, which health reports as
    // Broken anyway.
    if (probing_ || pa_context_get_state(ctx_) != PA_CONTEXT_READY) return;
    // The server answers in order: once it answers this, it has caught up with what it left unanswered.
    if (pa_operation* op = pa_context_get_server_info(ctx_, on_probe, this)) {
        probing_ = true;
        // The reference is dropped at once; `probing_` alone tracks the probe until on_probe runs.
        pa_operation_unref(op);
    }
}

void Connection::on_probe(pa_context*, const pa_server_info* info, void* p) {
    auto* self = static_cast<Connection*>(p);
    self->probing_ = false;
    if (info) self->stalled_ = false;
    else self->stall();  // libpulse gave up on it (30 s): ask again
}

void Connection::add_follower(RecordStream* s) {
    followers_.push_back(s);
    // Only the first follower subscribes. `subscribed_` is never reset, so the subscription
    // outlasts the last follower.
    if (subscribed_) return;
    subscribed_ = true;
    pa_context_set_subscribe_callback(ctx_, on_event, this);
    if (pa_operation* op = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
        pa_operation_unref(op);
}

// Removes every entry equal to `s`; an absent stream changes nothing, so end and the destructor
// can both call it.
void Connection::remove_follower(RecordStream* s) { std::erase(followers_, s); }

void Connection::on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* p) {
    // The server's own record changes when its default sink or source does.
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    for (RecordStream* s : static_cast<Connection*>(p)->followers_) s->defaults_changed();
}

shell::Result<std::string> Connection::default_source_name() {
    Lock lock(loop_);
    Query q{loop_};
    auto* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* info, void* p) {
            auto* q = static_cast<Query*>(p);
            // The comma sets both fields. A missing answer leaves `found` false, and the signal
            // below wakes `finish` in either case.
            if (info && info->default_source_name) q->text = info->default_source_name, q->found = true;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q);
    if (auto r = finish(op); !r) return shell::err(r.error());
    // A default source with an empty name counts as none.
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
    // A name that arrived is kept even when the operation then ends as failed; the error counts
    // only when nothing came.
    if (auto r = finish(op); !r && !q.found) return shell::err(r.error());
    if (!q.found) return shell::err("the sound server has no default sink");
    return q.text;
}

shell::Result<SourceInfo> Connection::source(const std::string& name) {
    Lock lock(loop_);
    Query q{loop_};
    auto* op = pa_context_get_source_info_by_name(ctx_, name.c_str(), collect_source, &q);
    // Same rule as above: a source that arrived wins over a failed finish. An answer that held no
    // source gives the context's error, e.g. for an unknown name.
    if (auto r = finish(op); !r && q.sources.empty()) return shell::err(r.error());
    if (q.sources.empty()) return shell::err(error_text());
    return q.sources.front();
}

shell::Result<std::vector<SourceInfo>> Connection::sources() {
    Lock lock(loop_);
    Query q{loop_};
    auto* op = pa_context_get_source_info_list(ctx_, collect_source, &q);
    // A failed list drops whatever part of it had arrived.
    if (auto r = finish(op); !r) return shell::err(r.error());
    return std::move(q.sources);
}

shell::Result<std::shared_ptr<Connection>> ConnectionCache::get() {
    // Read before waiting for `mu_`. Example: caller A is opening and B waits; A fails, the count
    // goes from 5 to 6, and B sees 6 instead of 5 with no connection, so B returns A's failure
    // without waiting another kAnswerTime.
    const std::uint64_t done_before = attempts_done_.load();
    std::lock_guard lock(mu_);
    if (conn_) {
        const auto health = conn_->health();
        if (health == Connection::Health::Ready) return conn_;
        // A stalled connection is kept and not reopened; Broken falls through to a new attempt.
        if (health == Connection::Health::Stalled) return shell::err(kNotAnswering);
    }
    // An attempt ended while this caller waited for it: its outcome is this caller's too.
    if (attempts_done_.load() != done_before && !conn_) return shell::err(last_failure_);
    // Drops only the cache's share; streams holding the old connection keep it alive.
    conn_.reset();
    auto c = Connection::open(server_);
    // `last_failure_` is written after the count but still under `mu_`, which the reader above
    // takes before reading it.
    attempts_done_.fetch_add(1);
    if (!c) {
        last_failure_ = c.error();
        return c;
    }
    conn_ = *c;
    return conn_;
}

shell::Result<std::unique_ptr<RecordStream>> RecordStream::open(std::shared_ptr<Connection> conn,
                                                                const std::string& source, Follow follow,
                                                                const pa_sample_spec& spec, std::size_t fragment_frames,
                                                                DataFn on_data, ErrorFn on_end) {
    // Early returns destroy `r` after the lock is released, since locals go in reverse order. Its
    // destructor returns at once while `stream_` is null, and otherwise locks again.
    std::unique_ptr<RecordStream> r(new RecordStream());
    r->conn_ = std::move(conn);
    r->follow_ = follow;
    r->on_data_ = std::move(on_data);
    r->on_end_ = std::move(on_end);
    Connection& c = *r->conn_;
    Lock lock(c.loop());
    // Checked before anything is sent, as `finish` does for queries.
    if (c.stalled_) return shell::err(kNotAnswering);
    if (!pa_sample_spec_valid(&spec)) return shell::err("invalid sample specification");
    // Each way of following has a name of its own for the server's session manager: one that remembers where a
    // stream of an application went (PipeWire's does) would otherwise put the next microphone on the monitor that
    // the system audio was moved to.
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID,
                     follow == Follow::DefaultMonitor ? "quorvelai.system-audio" : "quorvelai.microphone");
    r->stream_ = pa_stream_new_with_proplist(c.context(), "Quorvel AI capture", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!r->stream_) return shell::err(c.error_text());
    // The callbacks get the raw stream, and the destructor clears them before releasing it.
    pa_stream_set_state_callback(r->stream_, on_state, r.get());
    pa_stream_set_read_callback(r->stream_, on_read, r.get());
    pa_stream_set_moved_callback(r->stream_, on_moved, r.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Each field set to -1 leaves it to the server, so only the delivery size is set. Example:
    // 2400 frames at 4 bytes a frame (16-bit stereo) give 9600 bytes, i.e. 50 ms at 48 kHz.
    attr.fragsize = static_cast<std::uint32_t>(fragment_frames * pa_frame_size(&spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    // Without a device the server records from its default source and moves the stream along with it.
    const char* device = follow == Follow::DefaultSource ? nullptr : source.c_str();
    // Only a stream on a named source is pinned; streams that follow a default must stay movable.
    if (follow == Follow::Source) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(r->stream_, device, &attr, flags) < 0) return shell::err(c.error_text());
    const bool answered = c.wait_answer([&] {
        const pa_stream_state_t st = pa_stream_get_state(r->stream_);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    // The stream left waiting is torn down by `r`'s destructor; the connection stays stalled until
    // the server answers its probe.
    if (!answered) {
        c.stall();
        return shell::err(kNotAnswering);
    }
    if (pa_stream_get_state(r->stream_) != PA_STREAM_READY) return shell::err(c.error_text());
    // Set only now, so on_state leaves failures during opening to this function instead of calling
    // end.
    r->ready_ = true;
    if (follow != Follow::Source) {
        c.add_follower(r.get());
        // Opened on what was the default a moment ago: the default may have changed before the subscription.
        r->defaults_changed();
    }
    return r;
}

RecordStream::~RecordStream() {
    if (!stream_) return;
    // Order matters: leave the followers, cancel the pending request, and clear the callbacks, so
    // that nothing can reach `this` once it is gone.
    Lock lock(conn_->loop());
    conn_->remove_follower(this);
    cancel(pending_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

shell::Result<void> RecordStream::start() {
    Lock lock(conn_->loop());
    struct Ack {
        pa_threaded_mainloop* loop;
        bool ok = false;
    } ack{conn_->loop()};
    // A stream that ended cannot be uncorked.
    if (ended_) return shell::err(conn_->error_text());
    auto* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* p) {
            auto* a = static_cast<Ack*>(p);
            a->ok = success != 0;
            pa_threaded_mainloop_signal(a->loop, 0);
        },
        &ack);
    if (auto r = conn_->finish(op); !r) return r;
    // The server answered but refused to uncork.
    if (!ack.ok) return shell::err(conn_->error_text());
    return {};
}

void RecordStream::end(const std::string& reason) {
    if (ended_) return;
    ended_ = true;
    // Cancelled and removed first, so no later answer or event acts on a stream that has ended.
    cancel(pending_);
    conn_->remove_follower(this);
    // Nothing more is delivered; the owner releases the stream.
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    if (on_end_) on_end_(reason);
}

void RecordStream::replace_pending(pa_operation* op) {
    // Only one following request is kept; a newer default change cancels the older request, whose
    // callback then never runs.
    cancel(pending_);
    pending_ = op;
}

void RecordStream::on_state(pa_stream* s, void* p) {
    auto* self = static_cast<RecordStream*>(p);
    // Signals on every state change, so the waits in open and in the queries wake up.
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
    if (!self->ready_ || pa_stream_get_state(s) != PA_STREAM_FAILED) return;
    // The server kills a stream that may not move when its source goes.
    const int error = pa_context_errno(self->conn_->context());
    self->end(error == PA_ERR_KILLED ? "the device is gone" : pa_strerror(error));
}

void RecordStream::defaults_changed() {
    if (ended_) return;
    const char* target = follow_ == Follow::DefaultMonitor ? "@DEFAULT_MONITOR@" : "@DEFAULT_SOURCE@";
    // The server resolves "@DEFAULT_MONITOR@" or "@DEFAULT_SOURCE@" when the request arrives, not
    // when it was sent.
    replace_pending(pa_context_move_source_output_by_name(
        conn_->context(), pa_stream_get_index(stream_), target,
        [](pa_context*, int success, void* p) {
            auto* self = static_cast<RecordStream*>(p);
            // The answer releases its own operation, which is still `pending_`, because a newer
            // one would have cancelled it. The default microphone is then checked whatever
            // `success` was.
            pa_operation_unref(std::exchange(self->pending_, nullptr));
            if (self->follow_ == Follow::DefaultSource) return self->check_device();
            // No default sink is left: the computer plays nothing we could hear.
            if (!success) self->end("the sound server has no default sink");
        },
        this));
}

void RecordStream::check_device() {
    replace_pending(pa_context_get_source_info_by_index(
        conn_->context(), pa_stream_get_device_index(stream_),
        [](pa_context*, const pa_source_info* info, int eol, void* p) {
            auto* self = static_cast<RecordStream*>(p);
            if (eol) {
                // The request ends with `eol`, so the operation is released here and not on the
                // item.
                if (self->pending_) pa_operation_unref(std::exchange(self->pending_, nullptr));
                return;
            }
            if (info && info->monitor_of_sink != PA_INVALID_INDEX) self->end("no default input device");
        },
        this));
}

void RecordStream::on_moved(pa_stream*, void* p) {
    auto* self = static_cast<RecordStream*>(p);
    if (self->ended_) return;
    // The server moved it (its source went, or the default changed): back to the default sink's monitor, or, for
    // the default microphone, a check that it did not land on a monitor.
    if (self->follow_ == Follow::DefaultMonitor) return self->defaults_changed();
    // A stream on a named source cannot be moved, so it has nothing to do here.
    if (self->follow_ == Follow::DefaultSource) self->check_device();
}

void RecordStream::on_read(pa_stream* s, std::size_t, void* p) {
    auto* self = static_cast<RecordStream*>(p);
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // A failed peek or an empty buffer means everything has been read.
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        if (data && !self->ended_) self->on_data_(data, bytes);  // a hole (data == nullptr) is skipped
        // Dropped for holes and after the end too, so the buffer moves on and the loop ends.
        pa_stream_drop(s);
    }
}

}  // namespace platform::pulse

// Global shortcuts: keys pressed anywhere on the desktop, whichever application has the focus. Each key event of a
// registered accelerator is emitted as "global-shortcut" {shortcut, state}.
// Two routes, chosen at first use: on an X server of its own, passive key grabs on the root window; under a Wayland
// compositor (a Wayland display, or an X server the compositor runs, whose grabs fire only while one of its own
// windows has the focus) the desktop's GlobalShortcuts portal. Where neither exists, "is_available" says false and
// every registration is refused.
// A grab takes the key from every other application, so only combinations no one types as text are accepted (see
// `global_shortcut_allowed`), at most kMaxPerPage per page, and a page's shortcuts are released when its document
// goes (the window event "document-gone"): the next document registers its own, whose handlers exist.
// Everything here runs on the main thread (operations, the GDK event filter and the portal's replies alike).
#include "accelerator.hpp"
#include "global_shortcut_portal.hpp"
#include "op_table.hpp"
#include "plugins.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

namespace shell {

namespace {

constexpr const char* kEvent = "global-shortcut";

// The most accelerators one page may hold; the application's page uses eight.
constexpr size_t kMaxPerPage = 16;

// Caps Lock and Num Lock must not keep a shortcut from firing: every grab is made with each combination of them.
constexpr unsigned kIgnoredMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned x_mask(unsigned modifiers) {
    unsigned m = 0;
    if (modifiers & kShift) m |= ShiftMask;
    if (modifiers & kControl) m |= ControlMask;
    if (modifiers & kAlt) m |= Mod1Mask;
    if (modifiers & kSuper) m |= Mod4Mask;
    return m;
}

struct Grab {
    std::string shortcut;  // as the page wrote it; events carry this text
    std::string window;    // label of the window whose document registered it
    Accelerator accelerator;
    int keycode = 0;  // X11 route only
    unsigned mask = 0;
    bool pressed = false;
};

enum class Route { Undecided, Deciding, X11, Portal, Unavailable };

constexpr const char* kUnavailable = "global shortcuts are not available on this desktop";

// An X server run by a Wayland compositor (Xwayland) names its outputs XWAYLAND0, XWAYLAND1, …
bool under_wayland(Display* x) {
    int event = 0, error = 0;
    if (!XRRQueryExtension(x, &event, &error)) return false;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(x, DefaultRootWindow(x));
    if (!res) return false;
    bool xwayland = false;
    for (int i = 0; i < res->noutput && !xwayland; ++i) {
        XRROutputInfo* out = XRRGetOutputInfo(x, res, res->outputs[i]);
        if (!out) continue;
        xwayland = std::string_view(out->name, out->nameLen).starts_with("XWAYLAND");
        XRRFreeOutputInfo(out);
    }
    XRRFreeScreenResources(res);
    return xwayland;
}

class GlobalShortcutPlugin : public OpTablePlugin {
public:
    GlobalShortcutPlugin() {
        op("is_available", [this](Invocation& inv, AppHandle& app) {
            app_ = &app;
            when_free([this, responder = inv.responder] { responder.resolve(route_ != Route::Unavailable); });
        });
        op("is_registered", [this](Invocation& inv, AppHandle&) {
            auto text = text_arg(inv, "shortcut");
            if (!text) return inv.responder.reject(text.error());
            auto acc = parse_accelerator(*text);
            if (!acc) return inv.responder.reject(acc.error());
            when_free([this, a = *acc, responder = inv.responder] { responder.resolve(find(a) != nullptr); });
        });
        op("register", [this](Invocation& inv, AppHandle& app) {
            app_ = &app;
            auto list = shortcut_list(inv);
            if (!list) return inv.responder.reject(list.error());
            when_free([this, list = *list, window = inv.window_label, responder = inv.responder] {
                register_all(list, window, [responder](Result<void> r) {
                    if (r) responder.resolve(nullptr);
                    else responder.reject(r.error());
                });
            });
        });
        op("unregister", [this](Invocation& inv, AppHandle&) {
            auto list = shortcut_list(inv);
            if (!list) return inv.responder.reject(list.error());
            std::vector<Accelerator> parsed;
            for (const auto& s : *list) {
                auto acc = parse_accelerator(s);
                if (!acc) return inv.responder.reject(acc.error());
                parsed.push_back(*acc);
            }
            when_free([this, parsed, responder = inv.responder] {
                for (const auto& a : parsed) unregister(a);
                rebind([responder] { responder.resolve(nullptr); });
            });
        });
    }

    std::string family() const override { return "global-shortcut"; }

    void on_window_event(Window& w, const std::string& event, AppHandle&) override {
        if (event != "document-gone" || (grabs_.empty() && waiting_.empty())) return;
        when_free([this, label = w.label()] {
            std::vector<Accelerator> owned;
            for (const auto& g : grabs_)
                if (g.window == label) owned.push_back(g.accelerator);
            if (owned.empty()) return;
            for (const auto& a : owned) unregister(a);
            rebind([] {});
        });
    }

private:
    static Result<std::vector<std::string>> shortcut_list(const Invocation& inv) {
        const Json* v = arg(inv, "shortcuts");
        if (!v)
            return err(invalid_args("shortcuts", inv.command,
                                    fmt::format("command {} missing required key shortcuts", inv.command)));
        std::vector<std::string> out;
        if (v->is_string()) out.push_back(v->get<std::string>());
        else if (v->is_array())
            for (const auto& s : *v) {
                if (!s.is_string()) return err(invalid_args("shortcuts", inv.command, "expected a list of strings"));
                out.push_back(s.get<std::string>());
            }
        else return err(invalid_args("shortcuts", inv.command, "expected a list of strings"));
        return out;
    }

    Grab* find(const Accelerator& a) {
        for (auto& g : grabs_)
            if (g.accelerator == a) return &g;
        return nullptr;
    }

    // Runs `fn` once the route is known and no portal request is under way, so that each operation sees the
    // shortcuts the ones before it left; in order.
    void when_free(std::function<void()> fn) {
        waiting_.push_back(std::move(fn));
        if (route_ == Route::Undecided) decide();
        drain();
    }

    void drain() {
        while (!busy_ && route_ != Route::Undecided && route_ != Route::Deciding && !waiting_.empty()) {
            auto fn = std::move(waiting_.front());
            waiting_.pop_front();
            fn();
        }
    }

    void decide() {
        GdkDisplay* d = gdk_display_get_default();
        if (d && GDK_IS_X11_DISPLAY(d) && !under_wayland(GDK_DISPLAY_XDISPLAY(d))) {
            Display* x = GDK_DISPLAY_XDISPLAY(d);
            // Without this, X sends a release and a new press for every auto-repeat of a held key.
            XkbSetDetectableAutoRepeat(x, True, nullptr);
            gdk_window_add_filter(nullptr, &GlobalShortcutPlugin::filter, this);
            route_ = Route::X11;
            return;
        }
        route_ = Route::Deciding;
        ShortcutPortal::open([this](const std::string& id, bool pressed) { portal_key(id, pressed); },
                             [this](std::unique_ptr<ShortcutPortal> portal, std::string why) {
                                 portal_ = std::move(portal);
                                 route_ = portal_ ? Route::Portal : Route::Unavailable;
                                 if (!portal_) fmt::print(stderr, "{}: {}\n", kUnavailable, why);
                                 drain();
                             });
    }

    // All or nothing: when one accelerator fails, none of this call's accelerators stays registered.
    void register_all(const std::vector<std::string>& list, const std::string& window,
                      std::function<void(Result<void>)> done) {
        std::vector<Accelerator> parsed;
        size_t held = 0;
        for (const auto& g : grabs_)
            if (g.window == window) ++held;
        for (const auto& s : list) {
            auto acc = parse_accelerator(s);
            if (!acc) return done(Error{acc.error()});
            if (auto allowed = global_shortcut_allowed(s, *acc); !allowed) return done(allowed);
            if (find(*acc)) return done(err(fmt::format("shortcut \"{}\" is already registered", s)));
            for (const auto& p : parsed)
                if (p == *acc) return done(err(fmt::format("shortcut \"{}\" is already registered", s)));
            if (held + parsed.size() >= kMaxPerPage)
                return done(err(fmt::format("shortcut \"{}\" refused: a page may hold at most {} global shortcuts", s,
                                            kMaxPerPage)));
            parsed.push_back(*acc);
        }
        if (route_ == Route::Unavailable) return done(err(kUnavailable));
        if (route_ == Route::Portal) return bind_on_portal(list, window, parsed, std::move(done));
        GdkDisplay* gd = gdk_display_get_default();
        Display* x = GDK_DISPLAY_XDISPLAY(gd);
        const size_t first = grabs_.size();
        for (size_t i = 0; i < list.size(); ++i) {
            auto r = grab(x, list[i], window, parsed[i]);
            if (!r) {
                while (grabs_.size() > first) unregister(grabs_.back().accelerator);
                return done(r);
            }
        }
        done({});
    }

    std::vector<ShortcutPortal::Shortcut> portal_set() const {
        std::vector<ShortcutPortal::Shortcut> out;
        for (const auto& g : grabs_) out.push_back({g.shortcut, g.accelerator});
        return out;
    }

    // The portal binds the whole set at once: the shortcuts held so far and the new ones. The desktop may leave some
    // unbound (taken, or declined by the user); then the call fails and the set before it is bound again.
    void bind_on_portal(const std::vector<std::string>& list, const std::string& window,
                        const std::vector<Accelerator>& parsed, std::function<void(Result<void>)> done) {
        const auto before = grabs_;
        for (size_t i = 0; i < list.size(); ++i) grabs_.push_back(Grab{list[i], window, parsed[i]});
        busy_ = true;
        portal_->bind(portal_set(), [this, list, before, done = std::move(done)](Result<std::vector<std::string>> r) {
            busy_ = false;
            auto bound = [&](const std::string& id) { return r && std::find(r->begin(), r->end(), id) != r->end(); };
            std::string missing;
            for (const auto& s : list)
                if (missing.empty() && !bound(s)) missing = s;
            if (missing.empty()) {
                done({});
                return drain();
            }
            grabs_ = before;
            // What the desktop still holds of the earlier set stays as it says.
            std::erase_if(grabs_, [&](const Grab& g) { return r && !bound(g.shortcut); });
            done(err(r ? fmt::format("shortcut \"{}\" was not bound by the desktop", missing)
                       : fmt::format("shortcut \"{}\" could not be bound: {}", missing, r.error())));
            if (r) rebind([] {});
            drain();
        });
    }

    // After shortcuts were taken away: the portal is told the set that is left; X11 grabs are already released.
    void rebind(std::function<void()> done) {
        if (route_ != Route::Portal) return done();
        busy_ = true;
        portal_->bind(portal_set(), [this, done = std::move(done)](Result<std::vector<std::string>>) {
            busy_ = false;
            done();
            drain();
        });
    }

    void portal_key(const std::string& id, bool pressed) {
        for (auto& g : grabs_) {
            if (g.shortcut != id || g.pressed == pressed) continue;
            g.pressed = pressed;
            if (app_) app_->emit(kEvent, OJson{{"shortcut", g.shortcut}, {"state", pressed ? "Pressed" : "Released"}});
            return;
        }
    }

    Result<void> grab(Display* x, const std::string& text, const std::string& window, const Accelerator& a) {
        const KeySym sym = XStringToKeysym(a.keysym.c_str());
        const int code = sym == NoSymbol ? 0 : XKeysymToKeycode(x, sym);
        if (code == 0) return err(fmt::format("invalid accelerator \"{}\": the key is not on this keyboard", text));
        const unsigned mask = x_mask(a.modifiers);
        GdkDisplay* gd = gdk_display_get_default();
        const ::Window root = DefaultRootWindow(x);
        gdk_x11_display_error_trap_push(gd);
        for (unsigned extra : kIgnoredMasks) XGrabKey(x, code, mask | extra, root, False, GrabModeAsync, GrabModeAsync);
        XSync(x, False);
        if (gdk_x11_display_error_trap_pop(gd)) {
            gdk_x11_display_error_trap_push(gd);
            for (unsigned extra : kIgnoredMasks) XUngrabKey(x, code, mask | extra, root);
            XSync(x, False);
            gdk_x11_display_error_trap_pop_ignored(gd);
            return err(fmt::format("shortcut \"{}\" is already taken by another application", text));
        }
        grabs_.push_back(Grab{text, window, a, code, mask, false});
        return {};
    }

    void unregister(const Accelerator& a) {
        for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
            if (!(it->accelerator == a)) continue;
            GdkDisplay* gd = gdk_display_get_default();
            if (route_ == Route::X11 && gd && GDK_IS_X11_DISPLAY(gd)) {
                Display* x = GDK_DISPLAY_XDISPLAY(gd);
                gdk_x11_display_error_trap_push(gd);
                for (unsigned extra : kIgnoredMasks) XUngrabKey(x, it->keycode, it->mask | extra, DefaultRootWindow(x));
                XSync(x, False);
                gdk_x11_display_error_trap_pop_ignored(gd);
            }
            grabs_.erase(it);
            return;
        }
    }

    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
        auto* e = static_cast<XEvent*>(xevent);
        if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
        auto* plugin = static_cast<GlobalShortcutPlugin*>(self);
        const unsigned state = e->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
        const bool press = e->type == KeyPress;
        for (auto& g : plugin->grabs_) {
            if (int(e->xkey.keycode) != g.keycode) continue;
            // The modifiers may be let go before the key: a release belongs to the shortcut whose key is down.
            if (press ? state != g.mask : !g.pressed) continue;
            if (press == g.pressed) return GDK_FILTER_REMOVE;  // a repeat of a held key
            g.pressed = press;
            if (plugin->app_)
                plugin->app_->emit(kEvent, OJson{{"shortcut", g.shortcut}, {"state", press ? "Pressed" : "Released"}});
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    AppHandle* app_ = nullptr;
    std::vector<Grab> grabs_;
    Route route_ = Route::Undecided;
    std::unique_ptr<ShortcutPortal> portal_;
    bool busy_ = false;  // a portal request is under way
    std::deque<std::function<void()>> waiting_;
};

}  // namespace

std::unique_ptr<Plugin> global_shortcut_plugin() { return std::make_unique<GlobalShortcutPlugin>(); }

}  // namespace shell

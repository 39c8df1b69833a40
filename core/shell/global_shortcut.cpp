// Global shortcuts on X11: passive key grabs on the root window, so the keys reach us whichever application has
// the focus. Each key event of a registered accelerator is emitted as "global-shortcut" {shortcut, state}.
// A grab takes the key from every other application, so only combinations no one types as text are accepted (see
// `global_shortcut_allowed`), at most kMaxPerPage per page, and a page's grabs are released when its document goes
// (the window event "document-gone"): the next document registers its own, whose handlers exist.
// Everything here runs on the main thread (operations and the GDK event filter alike).
#include "accelerator.hpp"
#include "op_table.hpp"
#include "plugins.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <fmt/format.h>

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
    int keycode = 0;
    unsigned mask = 0;
    bool pressed = false;
};

class GlobalShortcutPlugin : public OpTablePlugin {
public:
    GlobalShortcutPlugin() {
        op("is_registered", [this](Invocation& inv, AppHandle&) {
            auto text = text_arg(inv, "shortcut");
            if (!text) return inv.responder.reject(text.error());
            auto acc = parse_accelerator(*text);
            if (!acc) return inv.responder.reject(acc.error());
            inv.responder.resolve(find(*acc) != nullptr);
        });
        op("register", [this](Invocation& inv, AppHandle& app) {
            auto list = shortcut_list(inv);
            if (!list) return inv.responder.reject(list.error());
            answer(inv, register_all(*list, inv.window_label, app));
        });
        op("unregister", [this](Invocation& inv, AppHandle&) {
            auto list = shortcut_list(inv);
            if (!list) return inv.responder.reject(list.error());
            for (const auto& s : *list) {
                auto acc = parse_accelerator(s);
                if (!acc) return inv.responder.reject(acc.error());
                unregister(*acc);
            }
            inv.responder.resolve(nullptr);
        });
    }

    std::string family() const override { return "global-shortcut"; }

    void on_window_event(Window& w, const std::string& event, AppHandle&) override {
        if (event != "document-gone") return;
        std::vector<Accelerator> owned;
        for (const auto& g : grabs_)
            if (g.window == w.label()) owned.push_back(g.accelerator);
        for (const auto& a : owned) unregister(a);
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

    Display* display(Result<void>& failure) {
        GdkDisplay* d = gdk_display_get_default();
        if (!d || !GDK_IS_X11_DISPLAY(d)) {
            failure = err("global shortcuts need an X11 display");
            return nullptr;
        }
        Display* x = GDK_DISPLAY_XDISPLAY(d);
        if (!filter_installed_) {
            // Without this, X sends a release and a new press for every auto-repeat of a held key.
            XkbSetDetectableAutoRepeat(x, True, nullptr);
            gdk_window_add_filter(nullptr, &GlobalShortcutPlugin::filter, this);
            filter_installed_ = true;
        }
        return x;
    }

    // All or nothing: when one accelerator fails, none of this call's accelerators stays registered.
    Result<void> register_all(const std::vector<std::string>& list, const std::string& window, AppHandle& app) {
        app_ = &app;
        std::vector<Accelerator> parsed;
        size_t held = 0;
        for (const auto& g : grabs_)
            if (g.window == window) ++held;
        for (const auto& s : list) {
            auto acc = parse_accelerator(s);
            if (!acc) return Error{acc.error()};
            if (auto allowed = global_shortcut_allowed(s, *acc); !allowed) return allowed;
            if (find(*acc)) return err(fmt::format("shortcut \"{}\" is already registered", s));
            for (const auto& p : parsed)
                if (p == *acc) return err(fmt::format("shortcut \"{}\" is already registered", s));
            if (held + parsed.size() >= kMaxPerPage)
                return err(fmt::format("shortcut \"{}\" refused: a page may hold at most {} global shortcuts", s,
                                       kMaxPerPage));
            parsed.push_back(*acc);
        }
        Result<void> failure;
        Display* x = display(failure);
        if (!x) return failure;
        const size_t first = grabs_.size();
        for (size_t i = 0; i < list.size(); ++i) {
            auto r = grab(x, list[i], window, parsed[i]);
            if (!r) {
                while (grabs_.size() > first) unregister(grabs_.back().accelerator);
                return r;
            }
        }
        return {};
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
            if (gd && GDK_IS_X11_DISPLAY(gd)) {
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
    bool filter_installed_ = false;
};

}  // namespace

std::unique_ptr<Plugin> global_shortcut_plugin() { return std::make_unique<GlobalShortcutPlugin>(); }

}  // namespace shell

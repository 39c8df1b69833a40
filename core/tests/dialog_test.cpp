// Real GTK dialogs, answered the way a user would: needs a display (scripts/with-services provides Xvfb).
#include "support/plugin_harness.hpp"
#include "support/wait.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <future>

using namespace shell;
using shell::fixtures::Harness;

namespace {

// && stops early, so GTK is only initialised when DISPLAY is set; gtk_init_check then reports
// whether that display could be opened.
bool have_display() { return std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr); }

// Polls until a visible dialog is among the toplevel windows. Returns the last one found, or
// nullptr if wait_until gives up.
GtkWidget* open_dialog() {
    GtkWidget* found = nullptr;
    test_support::wait_until([&] {
        // Handles every pending event without blocking, so the dialog the dispatch asked for can
        // be created and shown.
        while (g_main_context_iteration(nullptr, FALSE)) {}
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
            if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
        // This frees only the list's nodes, not the windows it points to.
        g_list_free(all);
        return found != nullptr;
    });
    return found;
}

// Starts the call, lets `user` act on the dialog it opens, and returns the answer.
Result<OJson> with_dialog(Harness& h, const std::string& cmd, Json args, const std::function<void(GtkWidget*)>& user) {
    // The promise is shared with the Responder, so it stays alive even if this function returns
    // early with an error.
    auto promise = std::make_shared<std::promise<Result<OJson>>>();
    auto future = promise->get_future();
    Invocation inv{cmd, Payload{std::move(args)}, "overlay",
                   Responder([promise](Result<OJson> r) { promise->set_value(std::move(r)); })};
    // dispatch returns before the user has answered; the result arrives later through the
    // Responder.
    Dispatcher(h.capability, &h.plugins, nullptr).dispatch(std::move(inv), h.app);
    GtkWidget* d = open_dialog();
    if (!d) return err("test: no dialog appeared");
    user(d);
    // Each round first checks for the answer, then runs the app's queued work and one GLib
    // iteration, so the response handler and the reply it queues get a chance to run.
    const bool answered = test_support::wait_until([&] {
        if (future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
        h.app.run_main_queue();
        g_main_context_iteration(nullptr, FALSE);
        return false;
    });
    if (!answered) return err("test: no answer");
    return future.get();
}

}  // namespace

// Only a YES or OK response answers true. A closed window (DELETE_EVENT) counts as a refusal, just
// like NO or CANCEL.
TEST(DialogPlugin, QuestionsAnswerTrueOnlyForYesOrOk) {
    if (!have_display()) GTEST_SKIP() << "no display";
    Harness h(test_support::fresh_dir("dialog"));
    h.add(dialog_plugin(std::make_shared<FileScope>()));
    const std::tuple<const char*, int, bool> cases[] = {
        {"YesNo", GTK_RESPONSE_YES, true},           {"YesNo", GTK_RESPONSE_NO, false},
        {"YesNo", GTK_RESPONSE_DELETE_EVENT, false}, {"OkCancel", GTK_RESPONSE_OK, true},
        {"OkCancel", GTK_RESPONSE_CANCEL, false},    {"Ok", GTK_RESPONSE_OK, true},
    };
    for (const auto& [buttons, response_id, expected] : cases) {
        // A C++17 lambda cannot capture a structured binding, so the value is copied into a plain
        // int first.
        const int response = response_id;
        std::string title;
        auto r = with_dialog(h, "plugin:dialog|message",
                             {{"message", "Install and restart now?"},
                              {"title", "Update available"},
                              {"kind", "info"},
                              {"buttons", buttons}},
                             [&](GtkWidget* d) {
                                 title = gtk_window_get_title(GTK_WINDOW(d));
                                 // This emits the response signal, just as a click on the matching
                                 // button would.
                                 gtk_dialog_response(GTK_DIALOG(d), response);
                             });
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), OJson(expected)) << buttons << " " << response;
        EXPECT_EQ(title, "Update available");
    }
}

TEST(DialogPlugin, APathPickedInTheSaveDialogJoinsTheFileScopeAndCancelAnswersNull) {
    if (!have_display()) GTEST_SKIP() << "no display";
    const auto dir = test_support::fresh_dir("dialog-save");
    auto files = std::make_shared<FileScope>();
    Harness h(dir);
    h.add(dialog_plugin(files));
    const auto target = dir / "export.md";
    // Before anything is picked, the file scope must not allow the target path.
    ASSERT_FALSE(files->allows(target));

    Json args = {{"title", "Export as .md"},
                 {"defaultPath", "session.md"},
                 {"filters", {{{"name", "MD"}, {"extensions", {"md"}}}}}};
    auto cancelled = with_dialog(h, "plugin:dialog|save", args,
                                 [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); });
    ASSERT_TRUE(cancelled.ok());
    // A cancelled save answers null instead of an error.
    EXPECT_TRUE(cancelled->is_null());

    std::string name;
    auto picked = with_dialog(h, "plugin:dialog|save", args, [&](GtkWidget* d) {
        gchar* current = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(d));  // ours to free
        name = current ? current : "";
        g_free(current);
        // Setting the folder to dir makes the accepted path exactly dir/export.md, which equals
        // target.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), dir.c_str());
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), "export.md");
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    });
    ASSERT_TRUE(picked.ok()) << picked.error();
    // defaultPath seeds the name the chooser starts with.
    EXPECT_EQ(name, "session.md");
    EXPECT_EQ(picked.value(), OJson(target.string()));
    EXPECT_TRUE(files->allows(target));
    // Only the picked file joins the scope; a sibling file in the same folder does not.
    EXPECT_FALSE(files->allows(dir / "other.md"));
}

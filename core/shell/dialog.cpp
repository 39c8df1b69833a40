// Native GTK dialogs over the calling window: messages and questions, open and save. They run without a nested
// loop: the answer goes out from the dialog's response signal. A picked path joins the file scope for the run.
#include "op_table.hpp"
#include "plugins.hpp"
#include "signals.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

namespace shell {

namespace {

namespace fs = std::filesystem;

// The caller's window is looked up by label; if none is found, the parent is null and the dialog
// opens without one.
GtkWindow* parent_of(const Invocation& inv, AppHandle& app) {
    auto w = app.get_window(inv.window_label);
    return w ? static_cast<GtkWindow*>(w->native_handle()) : nullptr;
}

// Lives on the heap because the answer comes from the response signal after the operation's lambda
// has returned; question is true when Yes/No or OK/Cancel buttons are shown.
struct MessageRequest {
    Responder responder;
    bool question = false;
};

// Per-dialog state for the response handler: the responder, a share of the file scope to widen
// with picked paths, and the multiple and directory choices already forced false for save dialogs.
struct FileRequest {
    Responder responder;
    std::shared_ptr<FileScope> files;
    bool multiple = false;
    bool directory = false;
};

// Each object in the filters array becomes one named GTK filter with a "*.<ext>" pattern per
// string extension; e.g. {name: "Images", extensions: ["png", "jpg"]} matches *.png and *.jpg.
// Entries that are not objects are skipped, but a filter with no usable extensions is still added.
void add_filters(GtkFileChooser* chooser, const Json* filters) {
    if (!filters || !filters->is_array()) return;
    for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
        if (f.contains("extensions") && f["extensions"].is_array())
            for (const auto& e : f["extensions"])
                if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// "defaultPath" may be a folder, a bare file name or a full path with its name.
void apply_default_path(GtkFileChooser* chooser, const std::string& def, bool save) {
    if (def.empty()) return;
    const fs::path p(def);
    std::error_code ec;
    // An existing folder is opened as it is, and no file name is proposed.
    if (fs::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
        return;
    }
    // Otherwise the parent folder is used if it exists; e.g. "/home/u/notes.txt" opens in
    // "/home/u".
    if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    // A save dialog proposes the last component as the new name, while an open dialog preselects
    // the file only for an absolute path, so a bare name has effect only when saving.
    if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    else if (p.is_absolute()) gtk_file_chooser_set_filename(chooser, p.c_str());
}

class DialogPlugin : public OpTablePlugin {
public:
    explicit DialogPlugin(std::shared_ptr<FileScope> files) : files_(std::move(files)) {
        op("message", [](Invocation& inv, AppHandle& app) {
            auto text = text_arg(inv, "message");
            if (!text) return inv.responder.reject(text.error());
            const std::string kind = opt_text_arg(inv, "kind");
            const std::string buttons = opt_text_arg(inv, "buttons");
            // A warning or error kind decides the icon first; otherwise Yes/No or OK/Cancel makes
            // it a question. E.g. kind "info" with buttons "YesNo" gives GTK_MESSAGE_QUESTION.
            const GtkMessageType type = kind == "warning"                             ? GTK_MESSAGE_WARNING
                                        : kind == "error"                             ? GTK_MESSAGE_ERROR
                                        : buttons == "YesNo" || buttons == "OkCancel" ? GTK_MESSAGE_QUESTION
                                                                                      : GTK_MESSAGE_INFO;
            // Any other buttons value, or none, gives a single OK button, and pressing it resolves
            // true.
            const GtkButtonsType gb = buttons == "YesNo"      ? GTK_BUTTONS_YES_NO
                                      : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                                              : GTK_BUTTONS_OK;
            GtkWindow* parent = parent_of(inv, app);
            GtkWidget* d =
                gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                       gb, "%s", text->c_str());
            const std::string title = opt_text_arg(inv, "title");
            gtk_window_set_title(GTK_WINDOW(d), title.c_str());
            auto* req = new MessageRequest{inv.responder, gb != GTK_BUTTONS_OK};
            connect_owned(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                              auto* r = static_cast<MessageRequest*>(data);
                              // Closing a question without an answer counts as No.
                              r->responder.resolve(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
                              // The dialog is destroyed inside its own response handler once the
                              // answer has gone out, so it cannot respond a second time.
                              gtk_widget_destroy(GTK_WIDGET(dialog));
                          }),
                          req);
            gtk_widget_show_all(d);
            gtk_window_present(GTK_WINDOW(d));
        });
        op("open", [this](Invocation& inv, AppHandle& app) { file_dialog(inv, app, false); });
        op("save", [this](Invocation& inv, AppHandle& app) { file_dialog(inv, app, true); });
    }

    std::string family() const override { return "dialog"; }

private:
    void file_dialog(Invocation& inv, AppHandle& app, bool save) {
        const Json* multiple = arg(inv, "multiple");
        const Json* directory = arg(inv, "directory");
        // multiple and directory count only for open dialogs and only as JSON booleans; any other
        // value reads as false.
        auto* req =
            new FileRequest{inv.responder, files_, !save && multiple && multiple->is_boolean() && multiple->get<bool>(),
                            !save && directory && directory->is_boolean() && directory->get<bool>()};
        // A save request always gets a save chooser, since directory was forced false for it
        // above.
        const GtkFileChooserAction action = save             ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : req->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string title = opt_text_arg(inv, "title");
        if (title.empty()) title = save ? "Save File" : "Open File";
        GtkWidget* d =
            gtk_file_chooser_dialog_new(title.c_str(), parent_of(inv, app), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                        save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(d), TRUE);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
        // GTK then asks before accepting the name of an existing file; the setting affects save
        // mode only.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, req->multiple);
        add_filters(chooser, arg(inv, "filters"));
        apply_default_path(chooser, opt_text_arg(inv, "defaultPath"), save);
        connect_owned(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                          auto* r = static_cast<FileRequest*>(data);
                          // Cancel, closing the window or any other non-accept response answers
                          // null.
                          if (response != GTK_RESPONSE_ACCEPT) {
                              r->responder.resolve(nullptr);
                          } else {
                              OJson picked = OJson::array();
                              GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                              for (GSList* n = names; n; n = n->next) {
                                  const char* name = static_cast<const char*>(n->data);
                                  // Each picked path joins the shared file scope before the page
                                  // receives it, so later fs calls on that path pass the scope
                                  // check; whether folders were picked is passed along.
                                  r->files->allow_picked(name, r->directory);
                                  picked.push_back(std::string(name));
                              }
                              g_slist_free_full(names, g_free);
                              // An accept with no names answers null; a multiple dialog answers
                              // the whole array, and any other answers the first path alone, e.g.
                              // ["/a.txt"] becomes "/a.txt".
                              if (picked.empty()) r->responder.resolve(nullptr);
                              else if (r->multiple) r->responder.resolve(std::move(picked));
                              else r->responder.resolve(picked[0]);
                          }
                          gtk_widget_destroy(GTK_WIDGET(dialog));
                      }),
                      req);
        gtk_widget_show_all(d);
        gtk_window_present(GTK_WINDOW(d));
    }

    // Each FileRequest holds its own share, so the scope stays alive while any file dialog is
    // still open.
    std::shared_ptr<FileScope> files_;
};

}  // namespace

std::unique_ptr<Plugin> dialog_plugin(std::shared_ptr<FileScope> files) {
    return std::make_unique<DialogPlugin>(std::move(files));
}

}  // namespace shell

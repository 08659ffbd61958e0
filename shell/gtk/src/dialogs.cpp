// The native dialog facility: GTK file choosers and message boxes.
#include <gtk/gtk.h>

#include <filesystem>

#include "shell/app.hpp"

namespace shell {

namespace {

// "json" → "*.[jJ][sS][oO][nN]", so that the filter ignores letter case.
std::string pattern_for(const std::string& ext) {
  // A "*" or empty extension becomes the bare pattern "*", which matches every file name.
  if (ext == "*" || ext.empty()) return "*";
  std::string p = "*.";
  for (char c : ext) {
    char lo = static_cast<char>(g_ascii_tolower(c)), up = static_cast<char>(g_ascii_toupper(c));
    // Characters with no case, such as digits and punctuation, go in literally. The glob signs [ ]
    // * ? are put inside brackets so that they match only themselves. For example, "mp3" becomes
    // "*.[mM][pP]3".
    if (lo == up) {
      if (c == '[' || c == ']' || c == '*' || c == '?') p += '[';
      p += c;
      if (c == '[' || c == ']' || c == '*' || c == '?') p += ']';
    } else {
      p += '[';
      p += lo;
      p += up;
      p += ']';
    }
  }
  return p;
}

// Each DialogFilter becomes one named GTK filter holding a pattern per extension, so a file is
// shown when any of that filter's extensions matches.
void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const DialogFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, pattern_for(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

class NativeDialogs final : public DialogFacility {
 public:
  // Builds a native chooser, configures it, shows it modally and returns at once. The done
  // callback runs later from the response handler, and gets nullopt unless the user accepted.
  void open(const OpenRequest& request, GtkWindow* parent,
            std::function<void(std::optional<std::vector<std::string>>)> done) override {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        request.title ? request.title->c_str() : "Open", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    // Local-only makes the chooser yield plain file system paths, which
    // gtk_file_chooser_get_filenames returns.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, request.filters);
    // An existing directory becomes the starting folder. Anything else, including a path that
    // cannot be checked, is treated as a file to preselect.
    if (request.default_path) {
      std::filesystem::path p = *request.default_path;
      // The error_code overload keeps a missing or unreadable path from throwing; is_directory
      // then reports false.
      std::error_code ec;
      if (std::filesystem::is_directory(p, ec)) gtk_file_chooser_set_current_folder(chooser, p.c_str());
      else gtk_file_chooser_set_filename(chooser, p.c_str());
    }
    // The signal can carry only a gpointer, so done is moved into a heap object that the handler
    // deletes after calling it.
    auto* pending = new std::function<void(std::optional<std::vector<std::string>>)>(std::move(done));
    // The unary + turns the captureless lambda into a plain function pointer that G_CALLBACK can
    // take.
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* cb = static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(data);
                       std::optional<std::vector<std::string>> result;
                       // Cancel or closing the window leaves result empty, so the caller sees
                       // nullopt. Accepting with nothing chosen yields an empty list.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         result.emplace();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f; f = f->next) {
                           // Each GTK-owned filename is copied into result before it is freed; the
                           // list itself is freed after the loop.
                           result->emplace_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                       }
                       (*cb)(std::move(result));
                       delete cb;
                       // Drops the reference returned by gtk_file_chooser_native_new, so the
                       // dialog lives exactly until it answers.
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  void save(const SaveRequest& request, GtkWindow* parent,
            std::function<void(std::optional<std::string>)> done) override {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        request.title ? request.title->c_str() : "Save", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // GTK asks the user before an existing file is replaced.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, request.filters);
    if (request.default_path) {
      std::filesystem::path p = *request.default_path;
      // The default path is split: "docs/report.txt" opens in "docs" and suggests "report.txt". A
      // bare name sets only the suggested name.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                       std::optional<std::string> result;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // An accepted response that yields no filename still gives nullopt.
                         if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           result.emplace(f);
                           g_free(f);
                         }
                       }
                       (*cb)(std::move(result));
                       delete cb;
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  void message(const MessageRequest& request, GtkWindow* parent) override {
    // Only the kinds "error" and "warning" are told apart; every other kind, including unknown
    // text, shows as information.
    GtkMessageType type = request.kind == "error"     ? GTK_MESSAGE_ERROR
                          : request.kind == "warning" ? GTK_MESSAGE_WARNING
                                                      : GTK_MESSAGE_INFO;
    // The text goes through "%s", so any % signs in it are shown as written.
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK, "%s",
                                            request.text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), request.title ? request.title->c_str() : "Tessary");
    // Any response, including OK, destroys the box.
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);  // not run: the caller goes on at once
  }
};

} // namespace

// Returns the GTK implementation of DialogFacility. Each call makes a new, stateless instance.
std::unique_ptr<DialogFacility> native_dialogs() { return std::make_unique<NativeDialogs>(); }

} // namespace shell

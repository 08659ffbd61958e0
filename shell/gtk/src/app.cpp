/*
 * Runs the GTK and WebKitGTK side of the window program. Builder collects a dialog facility,
 * managed state, a setup hook and a command handler, and build combines them with the compiled
 * configuration into an App whose Impl opens a toplevel window and web view for each window config
 * marked create. Pages come from the embedded asset table through a custom URI scheme. Each view's
 * script message channel feeds handle_call, which checks the page origin, the frame key and
 * permissions before running shell or program commands. Events return through deliver, and on_main
 * carries work from other threads onto the GTK main loop.
 */
#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "shell/policy.hpp"
#include "shell_commands.hpp"
#include "tjson/utf8.hpp"
#include "tjson/value.hpp"

namespace shell {

namespace {

// Registered as the script message handler name; the channel's signal is connected with this name
// as its detail.
constexpr const char* kChannelName = "tessary";
// Event names sent to the page. A close-requested listener decides whether a window closes, and
// the drag events report files dragged in from other programs.
constexpr const char* kCloseRequested = "tessary://close-requested";
constexpr const char* kDragEnter = "tessary://drag-enter";
constexpr const char* kDragOver = "tessary://drag-over";
constexpr const char* kDragLeave = "tessary://drag-leave";
constexpr const char* kDragDrop = "tessary://drag-drop";


// Runs `fn` on the main loop: at once when the calling thread is running the
// loop, otherwise queued to it (never on the calling thread, even when the
// loop is not running yet).
void on_main(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  // The function is boxed on the heap because the idle callback receives only a pointer. The
  // destroy notify frees it after its single run, or when the source is removed without running.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Returns the text unchanged when it is valid UTF-8; otherwise GLib replaces the invalid
// sequences, because the GVariant and JavaScript strings built from it need valid UTF-8.
std::string valid_utf8(std::string text) {
  if (tjson::is_valid_utf8(text)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// One pending answer to the page. Answers on the main thread; a call that is
// never answered is rejected when the last reference goes.
class ScriptReply final : public Reply {
 public:
  // Holds its own references to the WebKit reply and the JavaScript context, so an answer can be
  // sent after the signal handler has returned.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ScriptReply() override {
    // The reply is shared between callbacks. When the last holder drops it unanswered, the page
    // still receives a failure instead of no answer.
    if (!answered_) send_failure("\"the command ended without an answer\"");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  void resolve(std::string json_text) override {
    // answered_ lets the first resolve or reject win; later ones are ignored.
    if (answered_) return;
    answered_ = true;
    send_answer(std::move(json_text));
  }
  void reject(std::string failure_text) override {
    if (answered_) return;
    answered_ = true;
    std::string json;
    tjson::append_json_string(json, valid_utf8(std::move(failure_text)));
    send_failure(json);
  }

 private:
  // An answer travels as the JSON text itself, a string; a failure as an
  // array holding the JSON string of its text. The answer's buffer is handed
  // to WebKit as it is (no tag in front to move it for), and taken back for
  // the next big answer once WebKit lets it go.
  void send_answer(std::string body) {
    // The heap string must outlive this call, because the GBytes points into its buffer. It is
    // released only through the free function.
    auto* text = new std::string(valid_utf8(std::move(body)));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer p) {
                                                 auto* t = static_cast<std::string*>(p);
                                                 tjson::recycle_text(std::move(*t));
                                                 delete t;
                                               },
                                               text);
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }
  // `json` holds no NUL byte: the escaper writes U+0000 as \u0000.
  void send_failure(const std::string& json) {
    // Builds a one-element array holding json as a C string; G_TYPE_NONE ends the variadic list.
    JSCValue* value = jsc_value_new_array(context_, G_TYPE_STRING, json.c_str(), G_TYPE_NONE);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

// Makes a Reply usable from any thread: answers are carried to the main loop.
class MainThreadReply final : public Reply {
 public:
  // Each answer is moved into a lambda that holds its own reference to the inner reply, so the
  // inner reply stays alive until the queued answer has run, even if this wrapper is gone.
  explicit MainThreadReply(std::shared_ptr<Reply> inner) : inner_(std::move(inner)) {}
  void resolve(std::string json_text) override {
    auto inner = inner_;
    on_main([inner, t = std::move(json_text)]() mutable { inner->resolve(std::move(t)); });
  }
  void reject(std::string failure_text) override {
    auto inner = inner_;
    on_main([inner, t = std::move(failure_text)]() mutable { inner->reject(std::move(t)); });
  }

 private:
  std::shared_ptr<Reply> inner_;
};

} // namespace

// Per-window state shared by all of the window's signal handlers, which receive a raw pointer to
// it. The App's windows vector owns it, and it stays there after its GTK window is destroyed, with
// destroyed set.
struct Window {
  App::Impl* app = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<std::int64_t, std::string> listeners;  // handler id → event
  PageKey key;  // tells the page's own calls from those of other frames
  bool destroyed = false;
  // Files dragged over the window from another program.
  bool drag_active = false;
  // drag_paths_known becomes true once the dragged file list has arrived; drop_pending marks a
  // drop whose data is still being fetched.
  bool drag_paths_known = false;
  bool drop_pending = false;
  std::vector<std::string> drag_paths;
  int drag_x = 0, drag_y = 0;
  // The idle source that will report a deferred drag-leave; 0 when none is queued.
  guint leave_source = 0;

  // A linear scan over the listener map, whose values are event names.
  bool listens(std::string_view event) const {
    for (const auto& [id, name] : listeners)
      if (name == event) return true;
    return false;
  }
};

// What Builder collects before build; build moves each part into App::Impl.
struct Builder::Parts {
  std::unique_ptr<DialogFacility> dialogs;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  std::function<void(App&)> setup;
  CommandHandler handler;
  bool automation = false;
};

// The state behind App. self points back at the owning App, so handle_call can place it in each
// Invocation.
struct App::Impl {
  App* self = nullptr;
  tconfig::CompiledConfig config;
  std::unique_ptr<DialogFacility> dialogs;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  CommandHandler handler;
  bool automation = false;
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<Window>> windows;
  GdkPixbuf* icon = nullptr;

  // A window counts as alive until its destroy signal has run.
  bool any_window_alive() const {
    for (const auto& w : windows)
      if (!w->destroyed) return true;
    return false;
  }

  void deliver(Window& w, std::string_view event, const std::string& payload_json);
  void emit_all(std::string_view event, const std::string& payload_json, std::optional<std::string> label);
  void handle_call(Window& w, std::string name, std::optional<std::string> args_text, std::string_view key,
                   std::shared_ptr<Reply> reply);
  void handle_key_request(Window& w, std::shared_ptr<Reply> reply);
  bool handle_shell_command(Window& w, std::string_view name, const tjson::Value& args, std::shared_ptr<Reply> reply);
  tjson::Result<Window*> open_window(const tconfig::WindowConfig& wc);
};

// ------------------------------------------------------------------ events

void App::Impl::deliver(Window& w, std::string_view event, const std::string& payload_json) {
  // A destroyed window has no view to call into.
  if (w.destroyed || w.view == nullptr) return;
  // Collects the ids of this event's listeners as a JSON array. Listeners {3:"a", 7:"b", 9:"a"}
  // with event "a" give "[3,9]"; with no match, nothing is sent.
  std::string ids = "[";
  for (const auto& [id, name] : w.listeners) {
    if (name != event) continue;
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  if (ids.size() == 1) return;  // nobody listens
  ids += ']';
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  // The three entries reach the page script as the named arguments ids, event and payload. ids is
  // parsed back into an array there, and the payload is passed on as JSON text.
  g_variant_builder_add(&args, "{sv}", "ids", g_variant_new_string(ids.c_str()));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(valid_utf8(std::string(event)).c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(valid_utf8(payload_json).c_str()));
  static const char body[] =
      "const s = window.__TESSARY_SHELL__; if (s) s.deliver(JSON.parse(ids), event, payload);";
  // No callback is passed, so script errors are not reported back.
  webkit_web_view_call_async_javascript_function(w.view, body, -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

void App::Impl::emit_all(std::string_view event, const std::string& payload_json, std::optional<std::string> label) {
  // Without a label, every window gets the event; with one, each window carrying that label gets
  // it.
  for (auto& w : windows)
    if (!label || w->label == *label) deliver(*w, event, payload_json);
}

// ------------------------------------------------------------------ command channel

void App::Impl::handle_call(Window& w, std::string name, std::optional<std::string> args_text, std::string_view key,
                            std::shared_ptr<Reply> reply) {
  // The page is judged by the view's current URI, or by an empty string when the view has none.
  const char* uri = webkit_web_view_get_uri(w.view);
  std::string page = uri ? uri : "";
  if (!is_asset_page(config, page)) {
    reply->reject(foreign_page_refusal(name, page));
    return;
  }
  // Any frame inside the page can reach the channel; only the page's own
  // main frame knows the key.
  if (!w.key.admits(key)) {
    reply->reject(subframe_refusal(name, page));
    return;
  }
  // A missing args string leaves args empty. Shell commands then see an empty object, and program
  // commands see a null args pointer.
  std::optional<tjson::JsonValue> args;
  if (args_text) {
    auto parsed = tjson::read(*args_text);
    if (!parsed) {
      reply->reject("the arguments of command " + name +
                    " are not JSON: " + parsed.error().located_message());
      return;
    }
    args.emplace(std::move(parsed).value());
  }

  // A name containing ':' is a shell command "<facility>:<command>" checked against the permission
  // table; any other name goes to the program's handler.
  if (name.find(':') != std::string::npos) {
    if (auto allowed = check_permission(config, name, w.label, page); !allowed) {
      reply->reject(std::move(allowed).error());
      return;
    }
    // Built once per process and shared by every shell call that has no arguments.
    static const tjson::Value empty_object = [] {
      tjson::Value v;
      v.kind = tjson::Kind::Object;
      return v;
    }();
    const tjson::Value& a = args ? args->root() : empty_object;
    // handle_shell_command returns false for a granted command that this platform does not run.
    if (!handle_shell_command(w, name, a, reply)) reply->reject(not_supported_text(name));
    return;
  }

  Invocation inv;
  inv.name = name;
  inv.args = args ? &args->root() : nullptr;
  inv.app = self;
  // Each lambda keeps the shared reply alive for as long as the handler holds it. A handler that
  // returns false, or no handler at all, yields the not-found answer.
  inv.resolve = [reply](std::string text) { reply->resolve(std::move(text)); };
  inv.reject = [reply](std::string text) { reply->reject(std::move(text)); };
  if (!handler || !handler(inv)) reply->reject(not_found_text(name));
}

// The page's start-up script asks for its key before anything else runs in
// the page; any later ask comes from another frame, and so does an ask from
// a page that is not one of the program's own.
void App::Impl::handle_key_request(Window& w, std::shared_ptr<Reply> reply) {
  const char* uri = webkit_web_view_get_uri(w.view);
  std::string page = uri ? uri : "";
  // give yields the key only once per loaded page. The first ask after a load gets it, every later
  // ask is refused as coming from another frame, and a foreign page is never given one.
  std::optional<std::string> key = is_asset_page(config, page) ? w.key.give() : std::nullopt;
  if (!key) {
    reply->reject(is_asset_page(config, page) ? subframe_refusal("key", page) : foreign_page_refusal("key", page));
    return;
  }
  std::string json;
  // The key is answered as a JSON string.
  tjson::append_json_string(json, *key);
  reply->resolve(std::move(json));
}

bool App::Impl::handle_shell_command(Window& w, std::string_view name, const tjson::Value& args,
                                     std::shared_ptr<Reply> reply) {
  // The context's lambdas capture this window and the Impl by reference, so they are usable only
  // while both exist.
  ShellContext ctx;
  ctx.config = &config;
  ctx.window = w.window;
  ctx.view = w.view;
  ctx.label = w.label;
  ctx.dialogs = dialogs.get();
  ctx.all_labels = [this] {
    std::vector<std::string> labels;
    for (auto& x : windows)
      if (!x->destroyed) labels.push_back(x->label);
    return labels;
  };
  ctx.listen = [&w](std::int64_t id, std::string event) { w.listeners[id] = std::move(event); };
  ctx.unlisten = [&w](std::int64_t id) { w.listeners.erase(id); };
  ctx.emit = [this](std::string event, std::string payload, std::optional<std::string> target) {
    emit_all(event, payload, std::move(target));
  };
  // The reply is wrapped so that shell commands may answer from another thread; the answer then
  // runs on the main loop.
  return run_shell_command(ctx, name, args, std::make_shared<MainThreadReply>(std::move(reply)));
}

// ------------------------------------------------------------------ asset serving

namespace {

// Answers every request of the asset scheme from the embedded table. It is registered in build
// with the Impl as data, and build has already refused a configuration without assets.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = asset_path_of(uri ? uri : "");
  std::optional<std::string> bytes;
  // Only URLs on the asset origin map to a path. Anything else, or a path missing from the table,
  // becomes an empty 404.
  if (path) bytes = impl->config.assets->get(*path);

  std::string body = bytes ? std::move(*bytes) : std::string();
  gsize size = body.size();
  GBytes* gbytes = g_bytes_new(body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  g_bytes_unref(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Each response carries the compiled policy with that page's script hashes. A URL off the asset
  // origin gets the policy for an empty path.
  std::string policy = tconfig::served_policy(impl->config, path ? *path : "");
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The content type goes into the headers too: the header set replaces it.
  std::string type = bytes ? std::string(content_type_for(*path)) : std::string("text/plain");
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // A missing asset answers 404 with an empty text/plain body.
  if (!bytes) webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ------------------------------------------------------------------ signal handlers

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The reply is created before any check, so every path below answers the page, through reject or
  // at the latest through the destructor.
  auto r = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_object(value)) {
    r->reject("malformed call: expected {cmd, args}");
    return TRUE;
  }
  JSCValue* hello = jsc_value_object_get_property(value, "hello");
  // A message with hello set to true is a key request, and its other fields are ignored.
  bool wants_key = jsc_value_is_boolean(hello) && jsc_value_to_boolean(hello);
  g_object_unref(hello);
  if (wants_key) {
    w->app->handle_key_request(*w, r);
    return TRUE;
  }
  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  JSCValue* args = jsc_value_object_get_property(value, "args");
  JSCValue* key = jsc_value_object_get_property(value, "key");
  std::string name;
  if (jsc_value_is_string(cmd)) {
    gchar* s = jsc_value_to_string(cmd);
    name = s;
    g_free(s);
  }
  std::optional<std::string> args_text;
  // The arguments are read as bytes, so their length is taken from the bytes and not from the
  // first NUL.
  if (jsc_value_is_string(args)) {
    GBytes* b = jsc_value_to_string_as_bytes(args);
    gsize n = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(b, &n));
    args_text.emplace(p ? p : "", n);
    g_bytes_unref(b);
  }  // anything else is a raw payload: no JSON arguments
  std::string key_text;
  if (jsc_value_is_string(key)) {
    gchar* k = jsc_value_to_string(key);
    key_text = k;
    g_free(k);
  }
  g_object_unref(cmd);
  g_object_unref(args);
  g_object_unref(key);
  // A call whose cmd is missing or not a string is refused here, before any page or key check.
  if (name.empty()) {
    r->reject("malformed call: no command name");
    return TRUE;
  }
  w->app->handle_call(*w, std::move(name), std::move(args_text), key_text, r);
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // With a close-requested listener, the window stays open. The page may then close it, which
  // reaches on_view_close.
  if (!w->listens(kCloseRequested)) return FALSE;  // nobody decides: close at once
  w->app->deliver(*w, kCloseRequested, "null");
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The Window stays in the App's list; clearing view makes deliver skip it.
  w->destroyed = true;
  w->view = nullptr;
  // The queued leave callback holds a pointer to this Window, so it is removed before it can run
  // on a closed window.
  if (w->leave_source) g_source_remove(w->leave_source);
  w->leave_source = 0;
  // The main loop ends with the last window.
  if (!w->app->any_window_alive()) gtk_main_quit();
}

// A new document starts with no listeners and a new key; so does a page
// whose web process ended.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Only the commit of the new document resets the window; earlier load events still belong to the
  // previous page.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<Window*>(data);
  w->listeners.clear();
  w->key.renew();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // The key is not renewed here; the next committed load renews it.
  static_cast<Window*>(data)->listeners.clear();
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // This handles the web view's close signal, and destroying the GTK window then runs on_destroy.
  if (!w->destroyed) gtk_widget_destroy(GTK_WIDGET(w->window));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Confirm and prompt dialogs keep WebKit's own handling. Only alerts go to the dialog facility,
  // titled with the product name.
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  MessageRequest m;
  m.text = webkit_script_dialog_get_message(dialog);
  m.title = w->app->config.product_name;
  w->app->dialogs->message(m, w->window);
  return TRUE;  // the page's alert returns at once
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // Requests to open new windows are dropped.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    // Only asset-origin URLs and about:blank may load, so links to anything else do nothing.
    if (!asset_path_of(u) && u != "about:blank") {
      webkit_policy_decision_ignore(decision);  // the window shows the program's pages only
      return TRUE;
    }
  }
  return FALSE;
}

// Files dragged in from another program become page events; drags that start
// inside the page are left to the web view.
GtkTargetList* uri_targets() {
  // Created once and kept for the life of the process; it offers only text/uri-list.
  static GtkTargetList* list = [] {
    static const GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
    return gtk_target_list_new(&entry, 1);
  }();
  return list;
}

// Builds the drag event payload. For example, paths ["/tmp/a"] at 10,20 give
// {"paths":["/tmp/a"],"position":{"x":10,"y":20}}; without paths, only the position is sent.
std::string drag_payload(const Window& w, bool with_paths) {
  std::string out = "{";
  if (with_paths) {
    out += "\"paths\":[";
    for (std::size_t i = 0; i < w.drag_paths.size(); ++i) {
      if (i) out += ',';
      tjson::append_json_string(out, valid_utf8(w.drag_paths[i]));
    }
    out += "],";
  }
  out += "\"position\":{\"x\":" + std::to_string(w.drag_x) + ",\"y\":" + std::to_string(w.drag_y) + "}}";
  return out;
}

// Clears the drag state but keeps the last position and any queued leave source.
void reset_drag(Window& w) {
  w.drag_active = false;
  w.drag_paths_known = false;
  w.drop_pending = false;
  w.drag_paths.clear();
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Drags that start inside this program are left to the web view, as are drags that offer no file
  // list.
  if (gtk_drag_get_source_widget(context) != nullptr) return FALSE;
  GdkAtom target = gtk_drag_dest_find_target(widget, context, uri_targets());
  if (target == GDK_NONE) return FALSE;
  // A motion after a leave means the pointer came back, so the queued leave is cancelled.
  if (w->leave_source) {
    g_source_remove(w->leave_source);
    w->leave_source = 0;
  }
  w->drag_x = x;
  w->drag_y = y;
  // The first motion of a drag asks for the file list. drag-enter is sent when the list arrives,
  // and drag-over is sent only after that.
  if (!w->drag_active) {
    reset_drag(*w);
    w->drag_active = true;
    gtk_drag_get_data(widget, context, target, time);
  } else if (w->drag_paths_known) {
    w->app->deliver(*w, kDragOver, drag_payload(*w, true));
  }
  // Reports a copy action to the source program.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Data for a drag this code has not taken is left to the web view; otherwise emission stops so
  // that WebKit's own handler does not receive it.
  if (!w->drag_active) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  w->drag_paths.clear();
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      // URIs that are not local files are skipped.
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        w->drag_paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  w->drag_paths_known = true;
  w->drag_x = x;
  w->drag_y = y;
  // When the drop arrived before the data, this answer completes it: drag-drop is sent, GTK is
  // told the drop succeeded, and the state is cleared for the next drag.
  if (w->drop_pending) {
    w->app->deliver(*w, kDragDrop, drag_payload(*w, true));
    gtk_drag_finish(context, TRUE, FALSE, time);
    reset_drag(*w);
  } else {
    w->app->deliver(*w, kDragEnter, drag_payload(*w, true));
  }
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->drag_active) return;
  // Stopped so that WebKit's own handler does not see the leave of a drag this code has taken.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK reports a leave just before a drop; only a leave not followed by a
  // drop reaches the page.
  if (w->leave_source == 0) {
    w->leave_source = g_idle_add(
        [](gpointer d) -> gboolean {
          auto* win = static_cast<Window*>(d);
          // Clears its own id first, so that a later leave can queue a new callback.
          win->leave_source = 0;
          if (win->drag_active && !win->drop_pending) {
            reset_drag(*win);
            win->app->deliver(*win, kDragLeave, "null");
          }
          return G_SOURCE_REMOVE;
        },
        w);
  }
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A drop of a drag this code never took is left to the web view.
  if (!w->drag_active) return FALSE;
  if (w->leave_source) {
    g_source_remove(w->leave_source);
    w->leave_source = 0;
  }
  // drop_pending makes the data handler send drag-drop instead of drag-enter and then finish the
  // drop.
  w->drop_pending = true;
  w->drag_x = x;
  w->drag_y = y;
  GdkAtom target = gtk_drag_dest_find_target(widget, context, uri_targets());
  // With no file list on offer, the drop fails at once and the drag state is cleared.
  if (target == GDK_NONE) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    reset_drag(*w);
    return TRUE;
  }
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

// ------------------------------------------------------------------ automation (test builds)

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // Hands WebDriver the first window still open instead of creating a new view; returns nullptr
  // when none is open.
  auto* impl = static_cast<App::Impl*>(data);
  for (auto& w : impl->windows)
    if (!w->destroyed) return w->view;
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // The session reports the product name together with the version's major, minor and patch
  // numbers.
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->config.product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(impl->config.version.major),
                                      static_cast<guint64>(impl->config.version.minor),
                                      static_cast<guint64>(impl->config.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

} // namespace

tjson::Result<Window*> App::Impl::open_window(const tconfig::WindowConfig& wc) {
  // The Window is owned here until it is pushed into windows, but the signal handlers connected
  // below already hold its raw pointer.
  auto w = std::make_unique<Window>();
  w->app = this;
  w->label = wc.label;

  w->content = webkit_user_content_manager_new();
  std::string allow = std::string(tconfig::kAssetScheme) + "://" + std::string(tconfig::kAssetHost) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string init(config.assets ? config.assets->init_script() : std::string_view());
  WebKitUserScript* script =
      webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  // Registered with reply, so each message is answered through a WebKitScriptMessageReply; nullptr
  // selects the default script world.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kChannelName, nullptr)) {
    return tjson::Error{"the command channel could not be registered"};
  }
  // The signal detail selects this channel's messages.
  std::string signal = std::string("script-message-with-reply-received::") + kChannelName;
  g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_script_message), w.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, wc.javascript_enabled);
  // Page scripts may use the clipboard, developer tools follow the automation flag, and swipe
  // gestures for back and forward are turned off.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, automation);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         w->content, "settings", settings, "is-controlled-by-automation",
                                         automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(w->content);  // the view holds it

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, wc.title.c_str());
  gtk_window_set_default_size(w->window, wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  // The minimum size is set both as a window hint and as the view's size request.
  gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(GTK_WIDGET(w->view), wc.min_width, wc.min_height);
  gtk_window_set_resizable(w->window, wc.resizable);
  gtk_window_set_deletable(w->window, wc.closable);
  gtk_window_set_decorated(w->window, wc.decorations);
  gtk_window_set_position(w->window, wc.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_keep_above(w->window, wc.always_on_top);
  gtk_window_set_keep_below(w->window, wc.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w->window, wc.skip_taskbar);
  gtk_window_set_accept_focus(w->window, wc.focusable);
  gtk_window_set_focus_on_map(w->window, wc.focus);
  if (icon) gtk_window_set_icon(w->window, icon);
  // The window is placed only when both x and y are given.
  if (wc.x && wc.y) gtk_window_move(w->window, *wc.x, *wc.y);
  if (wc.maximized) gtk_window_maximize(w->window);
  if (wc.fullscreen) gtk_window_fullscreen(w->window);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  if (wc.drag_drop_enabled) {
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w.get());
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w.get());
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w.get());
  }

  std::string page = std::string(tconfig::kAssetScheme) + "://" + std::string(tconfig::kAssetHost) + "/" + wc.page;
  // The asset path is "/" plus the page, the same path asset_path_of gives for the URL. A missing
  // page destroys the just-built window before the error is returned.
  if (!config.assets->find("/" + wc.page)) {
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return tjson::Error{"the page " + wc.page + " of window " + wc.label + " is not among the embedded assets"};
  }
  webkit_web_view_load_uri(w->view, page.c_str());
  // Windows that are not visible are still loaded and kept in the list.
  if (wc.visible) gtk_widget_show_all(GTK_WIDGET(w->window));
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  windows.push_back(std::move(w));
  return windows.back().get();
}

// ------------------------------------------------------------------ builder

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<DialogFacility> dialogs) {
  parts_->dialogs = std::move(dialogs);
  return *this;
}
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  parts_->states.emplace_back(type, std::move(state));
  return *this;
}
Builder& Builder::setup(std::function<void(App&)> hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}
Builder& Builder::allow_automation(bool allowed) {
  parts_->automation = allowed;
  return *this;
}

tjson::Result<std::unique_ptr<App>> Builder::build(tconfig::CompiledConfig config) {
  // Both checks run before GTK starts, so a bad configuration fails even without a display.
  if (config.windows.empty()) return tjson::Error{"the configuration names no window"};
  if (config.assets == nullptr) return tjson::Error{"the configuration carries no assets"};
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return tjson::Error{std::string("failed to initialise GTK: cannot open display") +
                        (display ? std::string(" ") + display : "")};
  }
  auto impl = std::make_unique<App::Impl>();
  impl->config = std::move(config);
  // Without a plugged-in facility, GTK's native dialogs are used.
  impl->dialogs = parts_->dialogs ? std::move(parts_->dialogs) : native_dialogs();
  impl->states = std::move(parts_->states);
  impl->handler = std::move(parts_->handler);
  impl->automation = parts_->automation;
  std::unique_ptr<App> app(new App(std::move(impl)));
  App::Impl& a = *app->impl_;
  // self can be set only once the App exists; Impl uses it to pass the App to command handlers.
  a.self = app.get();

  // The identifier names the desktop entry; Wayland matches windows to it.
  g_set_prgname(a.config.identifier.c_str());
  g_set_application_name(a.config.product_name.c_str());
  const tconfig::Icon& ic = a.config.default_icon;
  // The pixbuf borrows the RGBA bytes of config.default_icon without copying or freeing them. The
  // size must match exactly, so a 16×16 icon needs 1024 bytes; otherwise no icon is set.
  if (ic.width && ic.height && ic.rgba.size() == std::size_t(ic.width) * ic.height * 4) {
    a.icon = gdk_pixbuf_new_from_data(ic.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(ic.width),
                                      static_cast<int>(ic.height), static_cast<int>(ic.width * 4), nullptr, nullptr);
  }

  a.context = webkit_web_context_new();
  // Every window shares this context, and with it the asset scheme handler, which receives the
  // Impl as data.
  webkit_web_context_register_uri_scheme(a.context, std::string(tconfig::kAssetScheme).c_str(), serve_asset, &a,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(a.context);
  // The asset scheme is treated as a secure origin and is allowed to take part in CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(tconfig::kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(tconfig::kAssetScheme).c_str());
  if (a.automation) {
    webkit_web_context_set_automation_allowed(a.context, TRUE);
    g_signal_connect(a.context, "automation-started", G_CALLBACK(on_automation_started), &a);
  }

  // Windows open in configuration order, skipping those not marked create. The first failure stops
  // the build and discards the App.
  for (const tconfig::WindowConfig& wc : a.config.windows) {
    if (!wc.create) continue;
    auto opened = a.open_window(wc);
    if (!opened) return tjson::Error{std::move(opened).error()};
  }
  // The setup hook runs once every window is open, before the main loop starts.
  if (parts_->setup) parts_->setup(*app);
  return app;
}

// ------------------------------------------------------------------ app

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;

int App::run() {
  // With no window open, such as when no window config sets create, run returns at once. It
  // returns 0 in every case.
  if (impl_->any_window_alive()) gtk_main();
  return 0;
}

std::optional<std::filesystem::path> App::config_dir() const {
  // The environment is read anew on every call.
  return config_dir_for(impl_->config.identifier, std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

void App::emit(std::string_view event, std::string payload_json) {
  Impl* impl = impl_.get();
  // The event goes through on_main, so emit can be called from any thread; the Impl must still
  // exist when the queued call runs.
  on_main([impl, e = std::string(event), p = std::move(payload_json)] { impl->emit_all(e, p, std::nullopt); });
}

void App::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  Impl* impl = impl_.get();
  on_main([impl, l = std::string(label), e = std::string(event), p = std::move(payload_json)] {
    impl->emit_all(e, p, l);
  });
}

void* App::state_erased(std::type_index type) {
  // A linear search: if the same type was managed twice, the first one registered is returned, and
  // an unmanaged type gives nullptr.
  for (auto& [t, p] : impl_->states)
    if (t == type) return p.get();
  return nullptr;
}

const tconfig::CompiledConfig& App::config() const { return impl_->config; }

} // namespace shell

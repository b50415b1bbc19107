// The GTK/WebKitGTK shell: the window `main`, the own-origin scheme, the bridge and the loop.
#include "shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <set>
#include <thread>

#include "bridge.hpp"
#include "embedded.hpp"
#include "unicode.hpp"

namespace morvane {

// The window's widgets and the subscriptions are touched here from callbacks of the loop thread,
// which is why they carry no lock. Work from other threads has to come in through Shell::dispatch
// before it reads them.
struct Shell::Impl {
    AppContext context;
    std::vector<ShellModule> modules;
    SetupHook setup;
    CommandHandler commands;
    ManagedState managed;
    bool automation = false;
    std::thread::id loop_thread;

    // These three are borrowed pointers. GTK and WebKit own the objects, and the window's
    // "destroy" handler sets window and view back to null, so code that may run after closing has
    // to test them first.
    WebKitWebContext* web_context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool view_handed_to_automation = false;
    int exit_code = 0;

    // Pairs of event name and listener id, sorted by name first so that emit can find out whether
    // an event has a listener with one lookup. Being a set, it keeps one entry when the same pair
    // is registered twice.
    std::set<std::pair<std::string, std::int64_t>> subscriptions;

    Impl(AppContext ctx) : context(std::move(ctx)) {}
};

namespace {

// One page call waiting for its answer. The reply objects belong to the loop thread, so both
// answering and letting go of them are sent there.
struct PendingReply {
    // A plain pointer: the shell must outlive each pending reply, since both answer and the
    // destructor dispatch through it.
    Shell* shell;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    // Atomic because a command may answer from a worker thread while another path answers too.
    std::atomic<bool> answered{false};

    // Takes its own reference on both objects, because the signal handler returns long before a
    // slow command has its answer.
    PendingReply(Shell* s, WebKitScriptMessageReply* r, JSCContext* c)
        : shell(s), reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
    // Copies the two pointers out, since this object is gone by the time the queued function runs.
    // The last owner may let go on a worker thread, and the references must still be dropped on
    // the loop thread.
    ~PendingReply() {
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = js;
        shell->dispatch([r, c] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
};

// Takes text that is already JSON and may be called from a worker thread. A failure travels the
// same way as a success, as a string value whose envelope tells them apart, so the page has to
// unpack it.
void answer(const std::shared_ptr<PendingReply>& pending, bool ok, std::string json) {
    // The exchange lets the first answer through and drops later ones, so two callers racing here
    // still produce one reply.
    if (pending->answered.exchange(true)) return;
    // The envelope is built on the caller's thread, while the JavaScript value is made on the loop
    // thread. Holding pending in the closure keeps reply and context alive until the value has
    // been handed over.
    pending->shell->dispatch([pending, text = reply_envelope(ok, json)] {
        JSCValue* value = jsc_value_new_string(pending->js, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    });
}

// Compact output with non-ASCII text left as it is. The replace handler turns invalid UTF-8 into
// U+FFFD where the default would throw, which matters for file paths, as these can hold arbitrary
// bytes.
std::string json_text(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Error texts have to be JSON as well, so the text becomes a quoted string: a"b is written as
// "a\"b".
std::string plain_error(std::string_view text) {
    return json_text(nlohmann::json(std::string(text)));
}

}  // namespace

Shell::Shell(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Defined here and not in the header because destroying the unique_ptr needs the complete Impl.
Shell::~Shell() = default;

const AppContext& Shell::context() const {
    return m_impl->context;
}

ManagedState& Shell::state() {
    return m_impl->managed;
}

bool Shell::has_module(std::string_view name) const {
    for (const auto& m : m_impl->modules)
        if (m.name == name) return true;
    return false;
}

// Queues even when called on the loop thread, so fn never runs inside the caller. Adding an idle
// source is allowed from any thread.
void Shell::dispatch(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    // The destroy notify frees the function after its single run, and with it whatever it
    // captured. PendingReply relies on that to stay alive during its own answer.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Delivery is decided when the queued function runs, not when emit is called. An event that then
// finds no view or no listener is dropped; nothing is kept for a page that subscribes later.
void Shell::emit(const std::string& event, nlohmann::json payload) {
    // Serialised on the caller's thread; the page only ever sees it from the loop thread.
    std::string script = event_script(event, payload);
    dispatch([this, event, script = std::move(script)] {
        Impl& s = *m_impl;
        if (!s.view) return;
        // INT64_MIN sorts before every other id, so this lands on the first pair of the event if
        // there is one. With ("a",3) and ("b",1) stored, "a" finds ("a",3), while "aa" lands on
        // ("b",1), whose name differs, and the event is dropped.
        auto it = s.subscriptions.lower_bound({event, INT64_MIN});
        if (it == s.subscriptions.end() || it->first != event) return;
        webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

// Calls GTK directly without dispatching, so it must be called on the loop thread. It returns at
// once; done gets the path later, or nothing when the user cancels or closes the dialog.
void Shell::pick_file(const std::string& title,
                      std::function<void(std::optional<std::filesystem::path>)> done) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), m_impl->window ? GTK_WINDOW(m_impl->window) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Abrir", "_Cancelar");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The callback lives on the heap until the signal connection goes away, when the notify below
    // deletes it. The handler itself must not free it.
    auto* cb = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* fn = static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
            std::optional<std::filesystem::path> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                    chosen = std::filesystem::path(name);
                    // GTK hands over the file name as an allocated string, which is copied into
                    // the path before being freed.
                    g_free(name);
                }
            }
            (*fn)(std::move(chosen));
            // Drops the reference taken at creation, which has kept the dialog alive while it was
            // open. The running signal emission holds its own, so the object outlasts this
            // handler.
            g_object_unref(d);
        }),
        cb,
        [](gpointer data, GClosure*) {
            delete static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
        },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- built-in commands ----

namespace {

// Returns true when the call has been dealt with, including refusals and answers that come later.
// False means nothing was answered, and on_script_message then replies that the command was not
// found.
bool handle_builtin(Shell& shell, Shell::Impl& s, const BridgeCall& call,
                    const std::shared_ptr<PendingReply>& pending) {
    const std::string& cmd = call.cmd;
    const std::string window(kMainWindow);
    // Permission comes before the arguments are looked at, so a command that is not allowed gets
    // the same refusal whether its arguments are well formed or not.
    if (!s.context.permissions.allows(cmd, window)) {
        answer(pending, false, plain_error(not_allowed_text(cmd, window)));
        return true;
    }
    if (cmd == builtin::kEventListen || cmd == builtin::kEventUnlisten) {
        // Both arguments are required, and the id must be a JSON integer: 7 passes, while 7.0 and
        // "7" are refused.
        auto event = call.args.find("event");
        auto id = call.args.find("id");
        if (event == call.args.end() || !event->is_string() || id == call.args.end() ||
            !id->is_number_integer()) {
            answer(pending, false, plain_error("argumentos inválidos para o comando " + cmd));
            return true;
        }
        if (!is_valid_utf8(event->get_ref<const std::string&>())) {
            answer(pending, false, plain_error("argumentos inválidos para o comando " + cmd));
            return true;
        }
        std::pair<std::string, std::int64_t> key{event->get<std::string>(), id->get<std::int64_t>()};
        if (cmd == builtin::kEventListen)
            s.subscriptions.insert(std::move(key));
        else
            s.subscriptions.erase(key);
        // The id is echoed for listen and unlisten alike. Removing a pair that was never
        // registered changes nothing and still succeeds.
        answer(pending, true, json_text(*id));
        return true;
    }
    if (cmd == builtin::kAppName) {
        answer(pending, true, json_text(s.context.package.name));
        return true;
    }
    if (cmd == builtin::kAppVersion) {
        answer(pending, true, json_text(s.context.package.version.text()));
        return true;
    }
    // Without the dialog module this falls through to the final return, so the page is told the
    // command does not exist.
    if (cmd == builtin::kDialogOpen && shell.has_module("dialog")) {
        // A title that is missing, not a string or not valid UTF-8 is no error here; this default
        // stands in for it.
        std::string title = "Abrir";
        if (auto t = call.args.find("title");
            t != call.args.end() && t->is_string() && is_valid_utf8(t->get_ref<const std::string&>()))
            title = t->get<std::string>();
        // The callback carries pending, so the page's call stays open until the dialog closes.
        // Cancelling is a success with null, not a failure.
        shell.pick_file(title, [pending](std::optional<std::filesystem::path> chosen) {
            answer(pending, true, chosen ? json_text(chosen->string()) : "null");
        });
        return true;
    }
    return false;
}

// Reads one property straight from the JavaScript value. A non-object message or a missing token
// simply does not match.
bool message_token_matches(JSCValue* message, const std::string& token) {
    if (!jsc_value_is_object(message)) return false;
    JSCValue* given = jsc_value_object_get_property(message, "token");
    bool matches = false;
    // The type test comes first because the conversion below would turn other values, such as
    // numbers, into text too.
    if (given && jsc_value_is_string(given)) {
        char* text = jsc_value_to_string(given);
        matches = text && bridge_token_matches(text, token);
        g_free(text);
    }
    // The property getter returns a new reference, which has to be released whether or not the
    // token matched.
    if (given) g_object_unref(given);
    return matches;
}

// Checks run from cheap to costly: origin, token, parsing, then the choice between built-in and
// application commands. Each return is TRUE, which tells WebKit the reply is taken care of, even
// when it comes after this function has ended.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    Shell::Impl& s = shell->impl();
    // Made before the first check so that each refusal below can be sent through the same answer
    // path.
    auto pending = std::make_shared<PendingReply>(shell, reply, jsc_value_get_context(value));

    // Only the document of the own origin in the view may talk to the back end.
    const char* uri = s.view ? webkit_web_view_get_uri(s.view) : nullptr;
    if (!uri || !is_own_origin(uri)) {
        answer(pending, false, plain_error("origem não permitida"));
        return TRUE;
    }
    // The token is looked at before the message is turned into text: one without it costs no
    // more than this, however large or deep it is.
    if (!message_token_matches(value, s.context.bridge_token)) {
        answer(pending, false, plain_error("mensagem de origem desconhecida"));
        return TRUE;
    }
    char* text = jsc_value_to_json(value, 0);
    // The reader gets the token again along with the text. A failed conversion to JSON is passed
    // on as empty text and left to the reader to judge.
    auto call = read_bridge_message(text ? text : "", s.context.bridge_token);
    g_free(text);
    if (!call) {
        answer(pending, false, plain_error(call.error()));
        return TRUE;
    }
    if (builtin::is_builtin(call->cmd)) {
        if (!handle_builtin(*shell, s, *call, pending))
            answer(pending, false, plain_error(not_found_text(call->cmd)));
        return TRUE;
    }
    // The handler gets a reply function it may keep and call from a worker thread; the captured
    // pending keeps the page's call open until then.
    Invocation inv{call->cmd, std::move(call->args),
                   [pending](bool ok, std::string json) { answer(pending, ok, std::move(json)); }, shell,
                   std::string(kMainWindow)};
    // Copied now, because inv is moved into the handler and the name is still needed if no one
    // takes the command.
    std::string name = inv.name;
    // An empty handler counts as not taken. A handler that returns false after replying does no
    // harm, as the second answer is dropped.
    bool taken = s.commands && s.commands(std::move(inv));
    if (!taken) answer(pending, false, plain_error(not_found_text(name)));
    return TRUE;
}

}  // namespace

// ---- the own origin ----

namespace {

// Serves pages from the embedded files. A foreign address and an unknown path both leave served
// empty and end in the same not-found error.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedFile> served;
    if (uri && is_own_origin(uri))
        served = serve_embedded(shell->context().files, path ? path : "/", shell->context().config.csp);
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "não encontrado");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Read before the move on the next line, which may leave the body empty.
    const gsize size = served->body.size();
    auto* body = new std::string(std::move(served->body));
    // The bytes point into the heap string without a copy, and the free function deletes that
    // string once the last reader is done. Stream and response take their own references, so the
    // local ones can be dropped early.
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (served->policy)
        soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
    // The response takes ownership of the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Nothing but the own origin is ever shown: other addresses and new windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    // Refused even for an own-origin address, as the program has a single window to show it in.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri || !is_own_origin(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Leaves own-origin navigations and the other kinds of decision to WebKit's default handling.
    return FALSE;
}

// Clearing waits for the commit because the old document is still in place until then. Left in,
// its pairs would make emit run scripts for events the new page never asked for.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts without listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->impl().subscriptions.clear();
}

// Returning null refuses the driver's request. The view must have been built as controlled by
// automation, which create_main_window does from the same flag that enables automation in build.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    Shell::Impl& s = static_cast<Shell*>(data)->impl();
    // The driver gets the one window's view, once; the program has no other windows to offer.
    if (!s.view || s.view_handed_to_automation) return nullptr;
    s.view_handed_to_automation = true;
    return s.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const SemVer& v = shell->context().package.version;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->context().package.name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session asks for its view through this signal, so it is connected as soon as the session
    // starts.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), shell);
}

// A missing or unreadable icon is no reason to stop: it logs a warning and the window goes without
// one.
void set_window_icon(GtkWindow* window, std::span<const unsigned char> png) {
    if (png.empty()) {
        g_warning("sem ícone para a janela");
        return;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // Closing tells the loader that the data is complete, so its result counts as much as that of
    // the write. The pixbuf belongs to the loader, and the window takes its own reference before
    // the loader is released.
    if (loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
    } else {
        g_warning("ícone da janela ilegível");
    }
    if (loader) g_object_unref(loader);
}

void create_main_window(Shell* shell) {
    Shell::Impl& s = shell->impl();
    // Dereferenced without a test because build has already refused a context that lacks this
    // window.
    const WindowConfig& w = *s.context.window(kMainWindow);

    if (w.theme == Theme::Dark)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    // The signal is connected before the handler name is registered, so no message can arrive
    // unheard. The signal detail and the registered name must be the same.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kBridgeHandler)).c_str(),
                     G_CALLBACK(on_script_message), shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kBridgeHandler).c_str(), nullptr);
    if (s.context.config.global_bridge) {
        // The core script goes in first, then the parts of the modules that are present. They run
        // at document start, before the page's own scripts, and in the top frame but not in
        // embedded ones.
        std::vector<const std::string*> parts{&s.context.bridge.core};
        if (shell->has_module("dialog")) parts.push_back(&s.context.bridge.dialog);
        if (shell->has_module("updater")) parts.push_back(&s.context.bridge.updater);
        for (const std::string* part : parts) {
            WebKitUserScript* script =
                webkit_user_script_new(part->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The page is flat boxes, text and 2D transitions, drawn as well without the GPU compositor,
    // whose GL context and buffers would hold about a third of the program's memory.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // Built through g_object_new because the context and the automation flag can be set only
    // during construction.
    s.view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", s.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
    g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), shell);
    // A close request for the view (the driver ending its session) closes the window, and so the program.
    g_signal_connect(s.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         Shell::Impl& impl = static_cast<Shell*>(data)->impl();
                         if (impl.window) gtk_widget_destroy(impl.window);
                     }),
                     shell);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(s.window);
    gtk_window_set_title(win, w.title.c_str());
    gtk_window_set_default_size(win, w.width, w.height);
    GdkGeometry limits{};
    limits.min_width = w.min_width;
    limits.min_height = w.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(win, w.resizable ? TRUE : FALSE);
    if (w.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    set_window_icon(win, s.context.window_icon_png);
    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    // The pointers are cleared before the loop is told to quit, so events still queued find no
    // view and return. Each way of closing ends here, including a failed setup.
    g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         Shell::Impl& impl = static_cast<Shell*>(data)->impl();
                         impl.window = nullptr;
                         impl.view = nullptr;
                         gtk_main_quit();
                     }),
                     shell);
    gtk_widget_show_all(s.window);
    gtk_window_present(win);
}

// Runs once as the loop's first work: window, then setup, then page. Setup can therefore use the
// window, and a failed setup ends the program before any page is loaded.
gboolean on_loop_ready(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    Shell::Impl& s = shell->impl();
    create_main_window(shell);
    if (s.setup) {
        auto status = s.setup(*shell);
        if (!status) {
            std::cerr << status.error() << std::endl;
            s.exit_code = 1;
            // Destroying the window quits the loop through its "destroy" handler, and run then
            // returns the exit code set above.
            if (s.window) gtk_widget_destroy(s.window);
            return G_SOURCE_REMOVE;
        }
    }
    // The page is loaded only now, so no command can arrive before setup has returned.
    const WindowConfig& w = *s.context.window(kMainWindow);
    webkit_web_view_load_uri(s.view, (std::string(kOwnOrigin) + "/" + w.url).c_str());
    return G_SOURCE_REMOVE;
}

}  // namespace

int Shell::run() {
    Impl& s = *m_impl;
    s.loop_thread = std::this_thread::get_id();
    // High priority puts this ahead of functions the modules may have dispatched during build,
    // which wait at default priority. They then find the window in place.
    g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, this, nullptr);
    gtk_main();
    return s.exit_code;
}

// ---- building ----

ShellBuilder& ShellBuilder::module(ShellModule m) {
    m_modules.push_back(std::move(m));
    return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}

ShellBuilder& ShellBuilder::commands(CommandHandler handler) {
    m_commands = std::move(handler);
    return *this;
}

// Moves the modules and hooks out of the builder, so a builder is good for one shell. The returned
// shell has no window yet; that is made once run has started the loop.
Result<std::unique_ptr<Shell>, std::string> ShellBuilder::build(AppContext context, int argc, char** argv) {
    // Checked first because later code dereferences this window's configuration without testing
    // it.
    if (!context.window(kMainWindow)) return Err{std::string("a configuração não tem a janela main")};
    bool automation = false;
    // Starts at 1 to skip the program name, and reads the arguments before GTK's initialisation,
    // which may remove the ones it recognises.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") automation = true;

    g_set_prgname("morvane");
    g_set_application_name(context.package.name.c_str());
    // This form reports a missing display as false where gtk_init would end the process, so the
    // caller gets an error text.
    if (!gtk_init_check(&argc, &argv)) return Err{std::string("não foi possível abrir a tela")};

    auto impl = std::make_unique<Shell::Impl>(std::move(context));
    impl->modules = std::move(m_modules);
    impl->setup = std::move(m_setup);
    impl->commands = std::move(m_commands);
    impl->automation = automation;
    // The constructor is private and open to this class as a friend, which make_unique could not
    // use.
    std::unique_ptr<Shell> shell(new Shell(std::move(impl)));
    Shell::Impl& s = shell->impl();

    s.web_context = webkit_web_context_get_default();
    // Registered before any view exists, so the first page load already finds it. The callback
    // holds a plain pointer, so the shell must stay alive while the context can still send
    // requests.
    webkit_web_context_register_uri_scheme(s.web_context, std::string(kOwnScheme).c_str(), on_scheme_request,
                                           shell.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(s.web_context), std::string(kOwnScheme).c_str());
    if (automation) {
        webkit_web_context_set_automation_allowed(s.web_context, TRUE);
        g_signal_connect(s.web_context, "automation-started", G_CALLBACK(on_automation_started), shell.get());
    }

    // Modules start in the order they were added, before the window exists and before the setup
    // hook. One without settings gets an empty object rather than null, so it can look up keys
    // directly.
    for (const auto& m : s.modules) {
        if (!m.init) continue;
        const auto& settings = s.context.config.modules;
        m.init(*shell, s.context,
               settings.contains(m.name) ? settings.at(m.name) : nlohmann::ordered_json::object());
    }
    return shell;
}

// There is nothing to initialise: being in the module list is enough, as has_module("dialog") then
// enables the open command and adds the dialog's bridge script.
ShellModule file_dialog_module() {
    return ShellModule{"dialog", nullptr};
}

}  // namespace morvane

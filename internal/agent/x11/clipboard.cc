// The CLIPBOARD selection for the X11 desktop: a thread with its own connection and an unmapped
// window. XFixes tells it when another client takes the selection; it then asks the owner for
// UTF8_STRING (also in INCR pieces) and reports the text. Texts set by the host make the window
// the owner, which answers other clients' requests; its own ownership changes are not reported.
//
// Each request gets a window of its own to receive the text on, destroyed when the next request
// starts: an earlier owner still sending INCR pieces writes to a window that is gone, never into
// the property the new owner answers in.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/agent/x11/connection.h"
#include "internal/agent/x11/x11.h"
#include "internal/base/fd.h"

namespace kr::agent::x11 {
namespace {

using base::Status;

constexpr size_t kQueue = 4;

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  ~X11Clipboard() override {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
  }

  Status Start() {
    xcb_connection_t* c = conn_->get();
    auto fixes =
        Take(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!fixes || ext == nullptr || !ext->present) return Status::Error("x11: no XFIXES extension");
    fixes_event_ = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;
    clipboard_ = conn_->Atom("CLIPBOARD");
    utf8_ = conn_->Atom("UTF8_STRING");
    targets_ = conn_->Atom("TARGETS");
    text_ = conn_->Atom("TEXT");
    incr_ = conn_->Atom("INCR");
    property_ = conn_->Atom("KR_CLIPBOARD");
    if (clipboard_ == XCB_ATOM_NONE || utf8_ == XCB_ATOM_NONE) {
      return Status::Error("x11: cannot name the clipboard");
    }
    window_ = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, conn_->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    // Checked, so that every change after Start returns is heard.
    xcb_generic_error_t* err = xcb_request_check(
        c, xcb_xfixes_select_selection_input_checked(
               c, window_, clipboard_, XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER));
    if (err != nullptr) {
      ::free(err);
      return Status::Error("x11: cannot watch the clipboard");
    }
    max_property_ = static_cast<size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
    wake_ = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return Status::FromErrno("eventfd", "clipboard", errno);
    thread_ = std::thread([this] { Loop(); });
    return Status::OK();
  }

  base::Chan<std::string>& Changes() override { return changes_; }

  Status Set(const base::Context& ctx, std::string text) override {
    Status st = set_.Send(ctx, std::move(text));
    if (st.ok()) Wake();
    return st;
  }

 private:
  void Wake() {
    const uint64_t one = 1;
    if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
  }

  void Loop() {
    xcb_connection_t* c = conn_->get();
    const int xfd = xcb_get_file_descriptor(c);
    while (!stop_) {
      while (auto text = set_.TryRecv()) Write(std::move(*text));
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        Handle(e);
        ::free(e);
      }
      xcb_flush(c);
      if (xcb_connection_has_error(c) != 0) break;
      pollfd p[2] = {{xfd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      uint64_t n;
      (void)!::read(wake_.get(), &n, sizeof n);
    }
    // Nothing more will come: the main loop stops waiting on us.
    changes_.Close();
    set_.Close();
  }

  void Handle(xcb_generic_event_t* e) {
    const uint8_t type = e->response_type & 0x7F;
    if (type == fixes_event_) {
      auto* ev = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
      // Our own writes show up here too, with our window as the owner.
      if (ev->owner != window_ && ev->owner != XCB_WINDOW_NONE) Request(ev->selection_timestamp);
    } else if (type == XCB_SELECTION_NOTIFY) {
      auto* ev = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      if (ev->requestor == transfer_ && ev->property != XCB_ATOM_NONE) Receive();
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* ev = reinterpret_cast<xcb_property_notify_event_t*>(e);
      if (incr_active_ && ev->window == transfer_ && ev->atom == property_ &&
          ev->state == XCB_PROPERTY_NEW_VALUE) {
        ReceivePiece();
      }
    } else if (type == XCB_SELECTION_REQUEST) {
      Answer(reinterpret_cast<xcb_selection_request_event_t*>(e));
    } else if (type == XCB_SELECTION_CLEAR) {
      owned_.clear();
    }
  }

  // Asks the new owner for its text; the answer comes as a SelectionNotify on a new window.
  void Request(xcb_timestamp_t time) {
    xcb_connection_t* c = conn_->get();
    incr_active_ = false;  // a transfer from an earlier owner is abandoned, with its window
    if (transfer_ != XCB_WINDOW_NONE) xcb_destroy_window(c, transfer_);
    transfer_ = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, transfer_, conn_->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_convert_selection(c, transfer_, clipboard_, utf8_, property_, time);
  }

  // Reads the property the owner answered with: the whole text, or the start of an INCR transfer.
  void Receive() {
    xcb_connection_t* c = conn_->get();
    const uint32_t words = static_cast<uint32_t>(agentproto::kMaxClipboardText / 4 + 1);
    auto r = Take(xcb_get_property_reply(
        c, xcb_get_property(c, 1, transfer_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, words),
        nullptr));
    if (!r) return;
    if (r->type == incr_) {
      // Deleting the property (done by the read) asks the owner for the first piece.
      incr_active_ = true;
      incr_text_.clear();
      incr_too_long_ = false;
      return;
    }
    if (r->bytes_after > 0) {  // too long to report; a partial read leaves the property
      xcb_delete_property(c, transfer_, property_);
      return;
    }
    Report(std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       static_cast<size_t>(xcb_get_property_value_length(r.get()))));
  }

  void ReceivePiece() {
    xcb_connection_t* c = conn_->get();
    auto r = Take(xcb_get_property_reply(
        c,
        xcb_get_property(c, 1, transfer_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
        nullptr));
    if (!r) {
      incr_active_ = false;
      return;
    }
    const auto n = static_cast<size_t>(xcb_get_property_value_length(r.get()));
    if (n == 0) {  // the empty piece ends the transfer
      incr_active_ = false;
      if (!incr_too_long_) Report(std::move(incr_text_));
      incr_text_.clear();
      return;
    }
    // Pieces keep coming until the end, whatever their total; a text too long is not kept.
    if (incr_text_.size() + n > agentproto::kMaxClipboardText) {
      incr_too_long_ = true;
      incr_text_.clear();
    }
    if (!incr_too_long_) {
      incr_text_.append(static_cast<const char*>(xcb_get_property_value(r.get())), n);
    }
  }

  void Report(std::string text) {
    if (text.empty() || text.size() > agentproto::kMaxClipboardText) return;
    changes_.TrySend(std::move(text));  // a fifth pending text is dropped
  }

  void Write(std::string text) {
    // X selections cannot carry a zero character in a text.
    if (text.find('\0') != std::string::npos) return;
    xcb_connection_t* c = conn_->get();
    owned_ = std::move(text);
    xcb_set_selection_owner(c, window_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(c);
  }

  // Answers another client that asks for our text.
  void Answer(const xcb_selection_request_event_t* req) {
    xcb_connection_t* c = conn_->get();
    // Old clients name no property; the target then serves as one.
    xcb_atom_t property = req->property == XCB_ATOM_NONE ? req->target : req->property;
    const bool ascii = std::all_of(owned_.begin(), owned_.end(),
                                   [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (req->selection != clipboard_ || owned_.empty()) {
      property = XCB_ATOM_NONE;
    } else if (req->target == targets_) {
      std::vector<xcb_atom_t> list = {targets_, utf8_, text_};
      if (ascii) list.push_back(XCB_ATOM_STRING);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(list.size()), list.data());
    } else if ((req->target == utf8_ || req->target == text_ ||
                (req->target == XCB_ATOM_STRING && ascii)) &&
               owned_.size() <= max_property_) {
      const xcb_atom_t type = req->target == XCB_ATOM_STRING ? xcb_atom_t{XCB_ATOM_STRING} : utf8_;
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, type, 8,
                          static_cast<uint32_t>(owned_.size()), owned_.data());
    } else {
      property = XCB_ATOM_NONE;  // a form we do not offer
    }
    xcb_selection_notify_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_SELECTION_NOTIFY;
    ev.time = req->time;
    ev.requestor = req->requestor;
    ev.selection = req->selection;
    ev.target = req->target;
    ev.property = property;
    xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char*>(&ev));
    xcb_flush(c);
  }

  std::shared_ptr<Connection> conn_;
  base::Chan<std::string> changes_{kQueue};
  base::Chan<std::string> set_{kQueue};
  std::atomic<bool> stop_{false};
  base::Fd wake_;
  std::thread thread_;

  // The clipboard thread's own state.
  uint8_t fixes_event_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, targets_ = 0, text_ = 0, incr_ = 0, property_ = 0;
  xcb_window_t window_ = 0;
  xcb_window_t transfer_ = XCB_WINDOW_NONE;  // receives the text of the latest request
  size_t max_property_ = 0;
  std::string owned_;  // the text we own the selection with; empty when we do not
  bool incr_active_ = false;
  bool incr_too_long_ = false;
  std::string incr_text_;
};

}  // namespace

base::Result<std::unique_ptr<Clipboard>> StartClipboard(const std::string& display) {
  auto conn = Connection::Open(display);
  if (!conn.ok()) return conn.status();
  auto clipboard = std::make_unique<X11Clipboard>(*conn);
  if (Status st = clipboard->Start(); !st.ok()) return st;
  return std::unique_ptr<Clipboard>(std::move(clipboard));
}

}  // namespace kr::agent::x11

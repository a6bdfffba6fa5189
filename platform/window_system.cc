#include "platform/window_system.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "platform/x_connection.h"
#include "platform/xcb_library.h"

namespace vx {

RgbImage RgbImage::Black(std::int32_t width, std::int32_t height) {
  RgbImage image;
  image.width = std::max(width, 0);
  image.height = std::max(height, 0);
  image.bgr.assign(
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3, 0);
  return image;
}

namespace {

// The largest picture taken (8K x 8K); a bigger screen is not a real one.
constexpr std::int64_t kMaxGrabPixels = std::int64_t{8192} * 8192;
// A title is read up to 1024 bytes, as into a title buffer of 1024 characters.
constexpr std::uint32_t kTitleLongs = 256;
// How deep below a top-level frame a window manager puts the application's window.
constexpr int kClientSearchDepth = 2;
// _NET_WM_STATE actions and the source "normal application".
constexpr std::uint32_t kStateRemove = 0;
constexpr std::uint32_t kStateAdd = 1;
constexpr std::uint32_t kSourceApplication = 1;

enum Atom { kWmState, kNetWmName, kUtf8String, kNetWmPid, kNetWmState, kStateAbove, kStateHidden };
constexpr std::array<std::string_view, 7> kAtomNames = {
    "WM_STATE",      "_NET_WM_NAME",        "UTF8_STRING",         "_NET_WM_PID",
    "_NET_WM_STATE", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_HIDDEN"};

// Every reply is its 32-byte head and then length units of 4 bytes, and the
// library allocates exactly that; counts inside a reply are the server's
// word and are checked against it before they are believed.
std::size_t ReplyBytes(const void* reply) {
  return 32 + std::size_t{static_cast<const xcb_generic_reply_t*>(reply)->length} * 4;
}

// A channel value of a pixel under its mask, scaled to 8 bits.
std::uint8_t Channel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = __builtin_ctz(mask);
  const std::uint32_t top = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / top);
}

class XcbWindowSystem final : public WindowSystem {
 public:
  XcbWindowSystem(const XcbCalls& x, XcbConnection connection, int screen_number,
                  XDeadline deadline)
      : x_(x), connection_(std::move(connection)), c_(connection_.get()), deadline_(deadline) {
    const xcb_setup_t* setup = x_.xcb_get_setup(c_);
    xcb_screen_iterator_t screens = x_.xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) x_.xcb_screen_next(&screens);
    if (screens.rem > 0) screen_ = screens.data;
    InternAtoms();
    // Asked with a time limit first; the library's own lookup, which the
    // extension's requests need, waits without one.
    constexpr std::string_view kResName = "X-Resource";
    auto res = Await<xcb_query_extension_reply_t>(
        x_.xcb_query_extension(c_, kResName.size(), kResName.data()).sequence);
    if (res && res->present) {
      const xcb_query_extension_reply_t* known = x_.xcb_get_extension_data(c_, x_.xcb_res_id);
      has_res_ = known != nullptr && known->present;
    }
  }

  // Waits (within the deadline) until the server has carried out every
  // request, so that what was done is on the screen when the caller goes on.
  ~XcbWindowSystem() override {
    Await<xcb_get_input_focus_reply_t>(x_.xcb_get_input_focus(c_).sequence);
  }
  XcbWindowSystem(const XcbWindowSystem&) = delete;
  XcbWindowSystem& operator=(const XcbWindowSystem&) = delete;

  // True when the screen exists and the connection still works.
  bool Ready() const { return screen_ != nullptr && !dead_; }

  std::vector<WindowId> TopLevelWindowsTopFirst() override {
    std::vector<WindowId> windows;
    frames_.clear();
    const std::vector<WindowId> tops = Children(screen_->root);
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (auto top = tops.rbegin(); top != tops.rend(); ++top) {
      cookies.push_back(x_.xcb_get_window_attributes(c_, *top));
    }
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      auto attributes = Await<xcb_get_window_attributes_reply_t>(cookies[i].sequence);
      if (!attributes || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
      const WindowId top = tops[tops.size() - 1 - i];
      const WindowId client = FindClient(top, kClientSearchDepth).value_or(top);
      frames_[client] = top;
      windows.push_back(client);
    }
    return windows;
  }

  pid_t PidOf(WindowId window) override {
    if (!has_res_) return NetWmPid(window);
    const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto reply =
        Await<xcb_res_query_client_ids_reply_t>(x_.xcb_res_query_client_ids(c_, 1, &spec).sequence);
    if (!reply) return 0;
    // Each id: the client and mask it answers for, the value's length in bytes,
    // the value.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.get());
    const std::size_t end = ReplyBytes(reply.get());
    std::size_t at = sizeof(xcb_res_query_client_ids_reply_t);
    for (std::uint32_t i = 0; i < reply->num_ids && at + 12 <= end; ++i) {
      xcb_res_client_id_value_t id;
      std::memcpy(&id, bytes + at, sizeof(id));
      at += 12;
      if (id.length > end - at) break;
      if ((id.spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 && id.length == 4) {
        std::uint32_t pid;
        std::memcpy(&pid, bytes + at, sizeof(pid));
        return static_cast<pid_t>(pid);
      }
      at += id.length;
    }
    return 0;  // a remote client
  }

  std::string Title(WindowId window) override {
    const auto net_name =
        x_.xcb_get_property(c_, 0, window, atoms_[kNetWmName], atoms_[kUtf8String], 0, kTitleLongs);
    const auto name = x_.xcb_get_property(c_, 0, window, XCB_ATOM_WM_NAME,
                                          XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleLongs);
    std::string title = PropertyBytes(net_name.sequence, 8);
    std::string plain = PropertyBytes(name.sequence, 8);
    return title.empty() ? plain : title;
  }

  bool Rect(WindowId window, WindowRect* rect) override {
    const WindowId frame = FrameOf(window);
    const auto geometry_cookie = x_.xcb_get_geometry(c_, frame);
    const auto place_cookie = x_.xcb_translate_coordinates(c_, frame, screen_->root, 0, 0);
    auto geometry = Await<xcb_get_geometry_reply_t>(geometry_cookie.sequence);
    auto place = Await<xcb_translate_coordinates_reply_t>(place_cookie.sequence);
    if (!geometry || !place) return false;
    // The frame's inside starts behind its border.
    const std::int32_t border = geometry->border_width;
    *rect = WindowRect{place->dst_x - border, place->dst_y - border, geometry->width + 2 * border,
                       geometry->height + 2 * border};
    return true;
  }

  bool RestoreAndRaise(WindowId window) override {
    if (dead_) return false;
    x_.xcb_map_window(c_, window);
    SendState(window, kStateRemove, atoms_[kStateHidden]);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    x_.xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    return Flush();
  }

  void SetTopmost(WindowId window, bool on) override {
    if (dead_) return;
    SendState(window, on ? kStateAdd : kStateRemove, atoms_[kStateAbove]);
    Flush();
  }

  bool Hide(WindowId window) override {
    if (dead_) return false;
    x_.xcb_unmap_window(c_, window);
    // The withdrawal a window manager waits for (a synthetic UnmapNotify);
    // without one nobody listens.
    std::array<char, 32> event{};
    xcb_unmap_notify_event_t unmap{};
    unmap.response_type = XCB_UNMAP_NOTIFY;
    unmap.event = screen_->root;
    unmap.window = window;
    std::memcpy(event.data(), &unmap, sizeof(unmap));
    x_.xcb_send_event(c_, 0, screen_->root,
                      XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                      event.data());
    return Flush();
  }

  bool GrabInput() override {
    const auto keyboard = x_.xcb_grab_keyboard(c_, 0, screen_->root, XCB_CURRENT_TIME,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    const auto pointer =
        x_.xcb_grab_pointer(c_, 0, screen_->root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                            XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
    auto keyboard_reply = Await<xcb_grab_keyboard_reply_t>(keyboard.sequence);
    auto pointer_reply = Await<xcb_grab_pointer_reply_t>(pointer.sequence);
    const bool held = keyboard_reply && keyboard_reply->status == XCB_GRAB_STATUS_SUCCESS &&
                      pointer_reply && pointer_reply->status == XCB_GRAB_STATUS_SUCCESS;
    if (!held) UngrabInput();
    return held;
  }

  void UngrabInput() override {
    if (dead_) return;
    x_.xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
    x_.xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
    Flush();
  }

  bool Grab(const WindowRect& rect, RgbImage* image) override {
    const std::int32_t left = std::max(rect.x, 0);
    const std::int32_t top = std::max(rect.y, 0);
    const std::int32_t right =
        std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, screen_->width_in_pixels);
    const std::int32_t bottom =
        std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, screen_->height_in_pixels);
    if (right <= left || bottom <= top) return false;
    const auto width = static_cast<std::uint16_t>(right - left);
    const auto height = static_cast<std::uint16_t>(bottom - top);
    if (std::int64_t{width} * height > kMaxGrabPixels) return false;
    auto reply = Await<xcb_get_image_reply_t>(
        x_.xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                         static_cast<std::int16_t>(left), static_cast<std::int16_t>(top), width,
                         height, ~0U)
            .sequence);
    if (!reply) return false;
    return ConvertPixels(*reply, width, height, image);
  }

 private:
  template <typename T>
  XReply<T> Await(unsigned int sequence) {
    if (dead_) return nullptr;
    bool timed_out = false;
    XReply<T> reply(static_cast<T*>(AwaitReply(x_, c_, sequence, deadline_, &timed_out)));
    if (timed_out || x_.xcb_connection_has_error(c_)) dead_ = true;
    return reply;
  }

  bool Flush() {
    if (!dead_ && x_.xcb_flush(c_) <= 0) dead_ = true;
    return !dead_;
  }

  void InternAtoms() {
    std::array<xcb_intern_atom_cookie_t, kAtomNames.size()> cookies;
    for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
      cookies[i] = x_.xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(kAtomNames[i].size()),
                                      kAtomNames[i].data());
    }
    for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
      auto reply = Await<xcb_intern_atom_reply_t>(cookies[i].sequence);
      atoms_[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
  }

  // The window's children, bottom to top as the server stacks them.
  std::vector<WindowId> Children(WindowId window) {
    auto tree = Await<xcb_query_tree_reply_t>(x_.xcb_query_tree(c_, window).sequence);
    if (!tree) return {};
    const std::size_t room = (ReplyBytes(tree.get()) - sizeof(xcb_query_tree_reply_t)) / 4;
    const xcb_window_t* children = x_.xcb_query_tree_children(tree.get());
    return std::vector<WindowId>(children,
                                 children + std::min<std::size_t>(tree->children_len, room));
  }

  // The window at or below top that carries WM_STATE, the mark a window
  // manager leaves on the application's window inside its frame.
  std::optional<WindowId> FindClient(WindowId top, int depth) {
    auto state = Await<xcb_get_property_reply_t>(
        x_.xcb_get_property(c_, 0, top, atoms_[kWmState], XCB_GET_PROPERTY_TYPE_ANY, 0, 0)
            .sequence);
    if (state && state->type != XCB_ATOM_NONE) return top;
    if (depth == 0) return std::nullopt;
    const std::vector<WindowId> children = Children(top);
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
      if (auto client = FindClient(*child, depth - 1)) return client;
    }
    return std::nullopt;
  }

  WindowId FrameOf(WindowId window) const {
    const auto found = frames_.find(window);
    return found == frames_.end() ? window : found->second;
  }

  // The bytes of a property reply in the given format; empty for none.
  std::string PropertyBytes(unsigned int sequence, std::uint8_t format) {
    auto reply = Await<xcb_get_property_reply_t>(sequence);
    if (!reply || reply->format != format) return "";
    const std::size_t room = ReplyBytes(reply.get()) - sizeof(xcb_get_property_reply_t);
    const std::size_t length =
        std::min<std::size_t>(std::size_t{reply->value_len} * (format / 8), room);
    return std::string(static_cast<const char*>(x_.xcb_get_property_value(reply.get())), length);
  }

  pid_t NetWmPid(WindowId window) {
    const std::string value = PropertyBytes(
        x_.xcb_get_property(c_, 0, window, atoms_[kNetWmPid], XCB_ATOM_CARDINAL, 0, 1).sequence,
        32);
    if (value.size() != 4) return 0;
    std::uint32_t pid;
    std::memcpy(&pid, value.data(), sizeof(pid));
    return static_cast<pid_t>(pid);
  }

  // A _NET_WM_STATE request to the window manager; nothing without one.
  void SendState(WindowId window, std::uint32_t action, xcb_atom_t state) {
    if (atoms_[kNetWmState] == XCB_ATOM_NONE || state == XCB_ATOM_NONE) return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atoms_[kNetWmState];
    message.data.data32[0] = action;
    message.data.data32[1] = state;
    message.data.data32[3] = kSourceApplication;
    x_.xcb_send_event(c_, 0, screen_->root,
                      XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                      reinterpret_cast<const char*>(&message));
  }

  // The visual of the image, when it is TrueColor.
  const xcb_visualtype_t* TrueColorVisual(xcb_visualid_t id) const {
    for (auto depths = x_.xcb_screen_allowed_depths_iterator(screen_); depths.rem > 0;
         x_.xcb_depth_next(&depths)) {
      for (auto visuals = x_.xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
           x_.xcb_visualtype_next(&visuals)) {
        if (visuals.data->visual_id == id) {
          return visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR ? visuals.data : nullptr;
        }
      }
    }
    return nullptr;
  }

  // The pixmap format (bits a pixel, row padding) of a depth.
  const xcb_format_t* FormatOf(std::uint8_t depth) const {
    const xcb_setup_t* setup = x_.xcb_get_setup(c_);
    for (auto formats = x_.xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
         x_.xcb_format_next(&formats)) {
      if (formats.data->depth == depth) return formats.data;
    }
    return nullptr;
  }

  // Turns the server's pixels into the picture; TrueColor at 24 or 32 bits
  // a pixel only.
  bool ConvertPixels(const xcb_get_image_reply_t& reply, std::uint16_t width, std::uint16_t height,
                     RgbImage* image) const {
    const xcb_visualtype_t* visual =
        TrueColorVisual(reply.visual != XCB_NONE ? reply.visual : screen_->root_visual);
    const xcb_format_t* format = FormatOf(reply.depth);
    if (visual == nullptr || format == nullptr) return false;
    const int bytes_per_pixel = format->bits_per_pixel / 8;
    if ((format->bits_per_pixel != 24 && format->bits_per_pixel != 32) ||
        format->scanline_pad == 0 || format->scanline_pad % 8 != 0) {
      return false;
    }
    const std::size_t pad = format->scanline_pad / 8;
    const std::size_t stride = (std::size_t{width} * bytes_per_pixel + pad - 1) / pad * pad;
    const auto data_length = static_cast<std::size_t>(x_.xcb_get_image_data_length(&reply));
    if (data_length < stride * height) return false;
    const std::uint8_t* data = x_.xcb_get_image_data(&reply);
    const bool msb_first = x_.xcb_get_setup(c_)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

    *image = RgbImage::Black(width, height);
    for (std::uint16_t y = 0; y < height; ++y) {
      const std::uint8_t* source = data + stride * y;
      std::uint8_t* target = image->Row(height - 1 - y);  // the picture keeps the bottom row first
      for (std::uint16_t x = 0; x < width; ++x, source += bytes_per_pixel, target += 3) {
        std::uint32_t pixel = 0;
        for (int b = 0; b < bytes_per_pixel; ++b) {
          const int at = msb_first ? b : bytes_per_pixel - 1 - b;
          pixel = (pixel << 8) | source[at];
        }
        target[0] = Channel(pixel, visual->blue_mask);
        target[1] = Channel(pixel, visual->green_mask);
        target[2] = Channel(pixel, visual->red_mask);
      }
    }
    return true;
  }

  const XcbCalls& x_;
  XcbConnection connection_;
  xcb_connection_t* c_;
  XDeadline deadline_;
  xcb_screen_t* screen_ = nullptr;
  bool dead_ = false;
  bool has_res_ = false;
  std::array<xcb_atom_t, kAtomNames.size()> atoms_{};
  std::map<WindowId, WindowId> frames_;  // application window -> its top-level frame
};

}  // namespace

std::unique_ptr<WindowSystem> OpenX11WindowSystem(const DisplayAddress& address,
                                                  std::chrono::steady_clock::time_point deadline) {
  LocalDisplay display;
  if (!ParseLocalDisplay(address.display, &display)) return nullptr;
  // Without the X protocol library no display can be reached.
  const XcbCalls* x = XcbLibrary();
  if (x == nullptr) return nullptr;
  const std::string authority = address.authority ? *address.authority : ReadOwnAuthorityFile();
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  XAuthCookie cookie;
  const bool has_cookie = FindLocalCookie(authority, host, display.number, &cookie);
  XcbConnection connection =
      ConnectLocalDisplay(*x, display, has_cookie ? &cookie : nullptr, deadline);
  if (!connection) return nullptr;
  auto windows =
      std::make_unique<XcbWindowSystem>(*x, std::move(connection), display.screen, deadline);
  if (!windows->Ready()) return nullptr;
  return windows;
}

}  // namespace vx

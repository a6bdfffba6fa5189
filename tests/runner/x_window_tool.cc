// A step program for the picture tests: opens one red 120 x 80 window at
// (10, 20) on $DISPLAY with the title given (as WM_NAME and _NET_WM_NAME),
// maps it, and once the X server has done all of that writes
// "<pid> <window id>\n" to the file given (through a temporary file and a
// rename, so a reader never sees half of it). Then it stays, window open,
// until it is killed.
//
//   x_window_tool <title> <ready file>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

bool WriteReadyFile(const std::string& path, xcb_window_t window) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = std::fprintf(file, "%d %u\n", static_cast<int>(::getpid()), window) > 0;
  return std::fclose(file) == 0 && written && std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: x_window_tool <title> <ready file>\n");
    return 2;
  }
  const char* title = argv[1];
  const auto title_length = static_cast<std::uint32_t>(std::strlen(title));
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "x_window_tool: cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t background[] = {0xFF0000};  // red on a 24-bit TrueColor screen
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 10, 20, 120, 80, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                    background);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      title_length, title);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, Atom(c, "_NET_WM_NAME"),
                      Atom(c, "UTF8_STRING"), 8, title_length, title);
  xcb_map_window(c, window);
  // A round trip: every request above has been carried out once it returns.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (xcb_connection_has_error(c) || !WriteReadyFile(argv[2], window)) return 1;
  for (;;) ::pause();
}

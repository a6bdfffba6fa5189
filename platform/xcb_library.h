// The X protocol library (libxcb, with its X-Resource extension), loaded
// when a run first reaches a display for its pictures rather than at every
// start.
#pragma once

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <string>

#include "platform/shared_library.h"

namespace vx {

// The libraries' file names; the headers compiled against describe these ABIs.
inline constexpr char kXcbLibrary[] = "libxcb.so.1";
inline constexpr char kXcbResLibrary[] = "libxcb-res.so.0";

// The functions of libxcb and libxcb-res the window system calls.
struct XcbCalls {
  decltype(&::xcb_connect_to_fd) xcb_connect_to_fd = nullptr;
  decltype(&::xcb_disconnect) xcb_disconnect = nullptr;
  decltype(&::xcb_connection_has_error) xcb_connection_has_error = nullptr;
  decltype(&::xcb_flush) xcb_flush = nullptr;
  decltype(&::xcb_poll_for_reply) xcb_poll_for_reply = nullptr;
  decltype(&::xcb_get_file_descriptor) xcb_get_file_descriptor = nullptr;
  decltype(&::xcb_get_setup) xcb_get_setup = nullptr;
  decltype(&::xcb_setup_roots_iterator) xcb_setup_roots_iterator = nullptr;
  decltype(&::xcb_screen_next) xcb_screen_next = nullptr;
  decltype(&::xcb_setup_pixmap_formats_iterator) xcb_setup_pixmap_formats_iterator = nullptr;
  decltype(&::xcb_format_next) xcb_format_next = nullptr;
  decltype(&::xcb_screen_allowed_depths_iterator) xcb_screen_allowed_depths_iterator = nullptr;
  decltype(&::xcb_depth_next) xcb_depth_next = nullptr;
  decltype(&::xcb_depth_visuals_iterator) xcb_depth_visuals_iterator = nullptr;
  decltype(&::xcb_visualtype_next) xcb_visualtype_next = nullptr;
  decltype(&::xcb_query_extension) xcb_query_extension = nullptr;
  decltype(&::xcb_get_extension_data) xcb_get_extension_data = nullptr;
  decltype(&::xcb_intern_atom) xcb_intern_atom = nullptr;
  decltype(&::xcb_get_input_focus) xcb_get_input_focus = nullptr;
  decltype(&::xcb_get_window_attributes) xcb_get_window_attributes = nullptr;
  decltype(&::xcb_query_tree) xcb_query_tree = nullptr;
  decltype(&::xcb_query_tree_children) xcb_query_tree_children = nullptr;
  decltype(&::xcb_get_property) xcb_get_property = nullptr;
  decltype(&::xcb_get_property_value) xcb_get_property_value = nullptr;
  decltype(&::xcb_get_geometry) xcb_get_geometry = nullptr;
  decltype(&::xcb_translate_coordinates) xcb_translate_coordinates = nullptr;
  decltype(&::xcb_map_window) xcb_map_window = nullptr;
  decltype(&::xcb_unmap_window) xcb_unmap_window = nullptr;
  decltype(&::xcb_configure_window) xcb_configure_window = nullptr;
  decltype(&::xcb_send_event) xcb_send_event = nullptr;
  decltype(&::xcb_grab_keyboard) xcb_grab_keyboard = nullptr;
  decltype(&::xcb_grab_pointer) xcb_grab_pointer = nullptr;
  decltype(&::xcb_ungrab_keyboard) xcb_ungrab_keyboard = nullptr;
  decltype(&::xcb_ungrab_pointer) xcb_ungrab_pointer = nullptr;
  decltype(&::xcb_get_image) xcb_get_image = nullptr;
  decltype(&::xcb_get_image_data) xcb_get_image_data = nullptr;
  decltype(&::xcb_get_image_data_length) xcb_get_image_data_length = nullptr;
  // The X-Resource extension's id for the library's extension lookup.
  xcb_extension_t* xcb_res_id = nullptr;
  decltype(&::xcb_res_query_client_ids) xcb_res_query_client_ids = nullptr;
};

// The table filled through the loader, or why it could not be.
BoundLibrary<XcbCalls> BindXcb(LibraryLoader& loader);

// The process's table, bound on the first call through the system loader;
// null when a library or one of its functions is missing (*error, when
// given, then says which).
const XcbCalls* XcbLibrary(std::string* error = nullptr);

}  // namespace vx

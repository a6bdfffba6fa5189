/*
 * Fills a table of function pointers for libxcb and libxcb-res by symbol name, so that callers go
 * through the table instead of link-time references. BindXcb does the filling with whatever loader
 * it is given and leaves any failure in the result's error text; XcbLibrary gets its table from
 * the same function through BoundOnce.
 */
#include "platform/xcb_library.h"

namespace vx {

BoundLibrary<XcbCalls> BindXcb(LibraryLoader& loader) {
  BoundLibrary<XcbCalls> bound;
  XcbCalls& c = bound.calls;
  SymbolBinder xcb(loader, kXcbLibrary);
  // Each name appears once as a field and once as a string, and the compiler checks only the
  // field. A string that names another function still builds and puts that function behind the
  // pointer.
  xcb.Bind(&c.xcb_connect_to_fd, "xcb_connect_to_fd");
  xcb.Bind(&c.xcb_disconnect, "xcb_disconnect");
  xcb.Bind(&c.xcb_connection_has_error, "xcb_connection_has_error");
  xcb.Bind(&c.xcb_flush, "xcb_flush");
  xcb.Bind(&c.xcb_poll_for_reply, "xcb_poll_for_reply");
  xcb.Bind(&c.xcb_get_file_descriptor, "xcb_get_file_descriptor");
  xcb.Bind(&c.xcb_get_setup, "xcb_get_setup");
  xcb.Bind(&c.xcb_setup_roots_iterator, "xcb_setup_roots_iterator");
  xcb.Bind(&c.xcb_screen_next, "xcb_screen_next");
  xcb.Bind(&c.xcb_setup_pixmap_formats_iterator, "xcb_setup_pixmap_formats_iterator");
  xcb.Bind(&c.xcb_format_next, "xcb_format_next");
  xcb.Bind(&c.xcb_screen_allowed_depths_iterator, "xcb_screen_allowed_depths_iterator");
  xcb.Bind(&c.xcb_depth_next, "xcb_depth_next");
  xcb.Bind(&c.xcb_depth_visuals_iterator, "xcb_depth_visuals_iterator");
  xcb.Bind(&c.xcb_visualtype_next, "xcb_visualtype_next");
  xcb.Bind(&c.xcb_query_extension, "xcb_query_extension");
  xcb.Bind(&c.xcb_get_extension_data, "xcb_get_extension_data");
  xcb.Bind(&c.xcb_intern_atom, "xcb_intern_atom");
  xcb.Bind(&c.xcb_get_input_focus, "xcb_get_input_focus");
  xcb.Bind(&c.xcb_get_window_attributes, "xcb_get_window_attributes");
  xcb.Bind(&c.xcb_query_tree, "xcb_query_tree");
  xcb.Bind(&c.xcb_query_tree_children, "xcb_query_tree_children");
  xcb.Bind(&c.xcb_get_property, "xcb_get_property");
  xcb.Bind(&c.xcb_get_property_value, "xcb_get_property_value");
  xcb.Bind(&c.xcb_get_geometry, "xcb_get_geometry");
  xcb.Bind(&c.xcb_translate_coordinates, "xcb_translate_coordinates");
  xcb.Bind(&c.xcb_map_window, "xcb_map_window");
  xcb.Bind(&c.xcb_unmap_window, "xcb_unmap_window");
  xcb.Bind(&c.xcb_configure_window, "xcb_configure_window");
  xcb.Bind(&c.xcb_send_event, "xcb_send_event");
  xcb.Bind(&c.xcb_grab_keyboard, "xcb_grab_keyboard");
  xcb.Bind(&c.xcb_grab_pointer, "xcb_grab_pointer");
  xcb.Bind(&c.xcb_ungrab_keyboard, "xcb_ungrab_keyboard");
  xcb.Bind(&c.xcb_ungrab_pointer, "xcb_ungrab_pointer");
  xcb.Bind(&c.xcb_get_image, "xcb_get_image");
  xcb.Bind(&c.xcb_get_image_data, "xcb_get_image_data");
  xcb.Bind(&c.xcb_get_image_data_length, "xcb_get_image_data_length");
  SymbolBinder xcb_res(loader, kXcbResLibrary);
  // This symbol is a data object, not a function: its address is itself the xcb_extension_t* that
  // xcb_get_extension_data takes.
  xcb_res.Bind(&c.xcb_res_id, "xcb_res_id");
  xcb_res.Bind(&c.xcb_res_query_client_ids, "xcb_res_query_client_ids");
  // When both binders failed, the libxcb error is the one reported. The text stays empty only if
  // both finished without an error.
  bound.error = !xcb.error().empty() ? xcb.error() : xcb_res.error();
  return bound;
}

const XcbCalls* XcbLibrary(std::string* error) { return BoundOnce<XcbCalls, BindXcb>(error); }

}  // namespace vx

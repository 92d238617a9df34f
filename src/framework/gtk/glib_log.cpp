#include "framework/gtk/glib_log.hpp"

#include <glib.h>

#include "platform/system/line_output.hpp"
#include "platform/system/line_writer.hpp"

namespace pellix {

namespace {

const char* domain_of(const GLogField* fields, gsize n_fields) {
  for (gsize i = 0; i < n_fields; ++i) {
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      return static_cast<const char*>(fields[i].value);
    }
  }
  return nullptr;
}

GLogWriterOutput write_message(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  // Debug and informational messages stay as quiet as GLib keeps them (G_MESSAGES_DEBUG).
  if (g_log_writer_default_would_drop(level, domain_of(fields, n_fields))) return G_LOG_WRITER_HANDLED;
  gchar* text = g_log_writer_format_fields(level, fields, n_fields, FALSE);
  eprint_line(text);
  g_free(text);
  // GLib ends the program after a fatal message: it gets its moment to go out first.
  if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0) flush_lines();
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_messages_to_line_writer() { g_log_set_writer_func(write_message, nullptr, nullptr); }

}  // namespace pellix

// A drag source of the tests' own: a small GTK window titled "drag-source" at the given place that
// offers its remaining arguments (file URIs) as text/uri-list, and ends when a drag has ended.
//   drag_source X Y URI...
#include <gtk/gtk.h>

#include <cstdlib>
#include <vector>

// The toolkit's own caches outlive main; they are not this helper's to report.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  static std::vector<gchar*> uris;
  for (int i = 3; i < argc; ++i) uris.push_back(argv[i]);
  uris.push_back(nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     gtk_selection_data_set_uris(data, uris.data());
                   }),
                   nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     g_timeout_add(200, +[](gpointer) -> gboolean { gtk_main_quit(); return FALSE; }, nullptr);
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Bounded: a drag that never comes ends the source.
  g_timeout_add(60000, +[](gpointer) -> gboolean { gtk_main_quit(); return FALSE; }, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

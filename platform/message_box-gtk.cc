#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "platform/message_box.h"
#include "platform/test_faults.h"

namespace {

// The program's own window, when it is open and has the focus.
GtkWindow* active_window() {
  GtkWindow* active = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_is_active(window)) active = window;
  }
  g_list_free(windows);
  return active;
}

// GTK refuses text that is not valid UTF-8, and parameters may be anything.
std::string displayable(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), -1);
  std::string result(valid);
  g_free(valid);
  return result;
}

// The work area of the monitor the box will show on: its owner's, or else
// the primary one.
GdkRectangle work_area(GtkWindow* owner) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (owner != nullptr && gtk_widget_get_window(GTK_WIDGET(owner)) != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(owner)));
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area = {0, 0, 640, 480};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// A text can be anything a server sent: a word of hundreds of characters,
// a whole web page. It wraps anywhere and scrolls inside at most half the
// work area, so that the box and its buttons stay on the screen.
void keep_on_screen(GtkWidget* box, GtkWindow* owner) {
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  GtkWidget* text = children != nullptr ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  if (text == nullptr || !GTK_IS_LABEL(text)) return;
  gtk_label_set_line_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);

  GdkRectangle screen = work_area(owner);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  // A scroll bar that shows, to see that there is more.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_max_content_width(GTK_SCROLLED_WINDOW(scroller), screen.width / 2);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), screen.height / 2);
  g_object_ref(text);
  gtk_container_remove(GTK_CONTAINER(area), text);
  gtk_container_add(GTK_CONTAINER(scroller), text);
  g_object_unref(text);
  gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(area), scroller, 0);
  gtk_widget_show(scroller);
}

// The test build's fault point of a box (platform/test_faults.h), raised
// once the box is up.
const guint kFaultPointDelayMs = 500;

struct FaultPoint {
  std::string name;
  guint timer;  // 0 once it has run
};

gboolean raise_fault_point(gpointer data) {
  FaultPoint* point = static_cast<FaultPoint*>(data);
  point->timer = 0;
  TEST_FAULT_POINT(point->name.c_str());
  return G_SOURCE_REMOVE;
}

}  // namespace

bool message_box(const std::string& title, const std::string& text, MessageBoxKind kind) {
  if (gdk_display_get_default() == nullptr) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    return false;
  }
  // GTK 3 draws no icon for the message types, so every box is of type OTHER
  // and the information box gets its icon explicitly.
  GtkWindow* owner = active_window();
  GtkWidget* box =
      gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                             kind == kMessageBoxYesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                             displayable(text).c_str());
  gtk_window_set_title(GTK_WINDOW(box), displayable(title).c_str());
  keep_on_screen(box, owner);
  if (kind == kMessageBoxInformation) {
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_DIALOG);
    gtk_widget_show(icon);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // Return answers Yes, as users of such boxes expect; Escape closes the box
  // and so counts as No.
  GtkResponseType answer = kind == kMessageBoxYesNo ? GTK_RESPONSE_YES : GTK_RESPONSE_OK;
  gtk_dialog_set_default_response(GTK_DIALOG(box), answer);
  // The text's scroller takes the focus too (Page Up and Page Down scroll
  // it), but the box opens with the focus on the answer.
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), answer);
  if (button != nullptr) gtk_widget_grab_focus(button);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  FaultPoint fault_point = {"box " + title, 0};
  if (kTestFaultPoints) {
    fault_point.timer = g_timeout_add(kFaultPointDelayMs, raise_fault_point, &fault_point);
  }
  gint response = gtk_dialog_run(GTK_DIALOG(box));
  if (fault_point.timer != 0) g_source_remove(fault_point.timer);
  gtk_widget_destroy(box);
  // Let the box actually disappear before the caller goes on.
  while (gtk_events_pending()) gtk_main_iteration();
  return response == GTK_RESPONSE_YES;
}

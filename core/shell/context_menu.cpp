/*
 * Registers a "context-menu" handler on a web view that prunes WebKit's menu. keep_menu_item
 * judges each stock item against the hit-test context, and trim_menu removes refused items and
 * then any stray separators. The handler returns TRUE when nothing is left, so no menu opens.
 */
#include "context_menu.hpp"

namespace shell {

namespace {

bool keep_menu_item(WebKitContextMenuAction action, bool editable, bool selection, bool inspector) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return editable;
        case WEBKIT_CONTEXT_MENU_ACTION_COPY: return editable || selection;
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return inspector;
        case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
            return true;  // separators; those left without neighbours are removed after
        default: return false;
    }
}

gboolean trim_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit, bool inspector) {
    const bool editable = webkit_hit_test_result_context_is_editable(hit);
    const bool selection = webkit_hit_test_result_context_is_selection(hit);
    // Items are removed from the menu while looping, so the loop walks a shallow copy of the list;
    // freeing the copy frees only its nodes, not the items.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i; i = i->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
        if (!keep_menu_item(webkit_context_menu_item_get_stock_action(item), editable, selection, inspector))
            webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // A separator at the top, after another one, or at the bottom goes as well.
    items = g_list_copy(webkit_context_menu_get_items(menu));
    // Starting true removes a leading separator, and each separator that follows another goes too;
    // e.g. [sep, Copy, sep, sep, Paste] becomes [Copy, sep, Paste].
    bool previous_separator = true;
    for (GList* i = items; i; i = i->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
        const bool separator = webkit_context_menu_item_is_separator(item);
        if (separator && previous_separator) webkit_context_menu_remove(menu, item);
        else previous_separator = separator;
    }
    g_list_free(items);
    // The pass above cannot see that a separator ends the menu, so a trailing one is removed here;
    // one check suffices because no two separators remain adjacent.
    if (GList* last = g_list_last(webkit_context_menu_get_items(menu));
        last && webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(last->data)))
        webkit_context_menu_remove(menu, WEBKIT_CONTEXT_MENU_ITEM(last->data));
    return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
}

}  // namespace

void trim_context_menu(WebKitWebView* view, bool inspector) {
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer inspector) -> gboolean {
                         return trim_menu(menu, hit, GPOINTER_TO_INT(inspector) != 0);
                     }),
                     GINT_TO_POINTER(inspector ? 1 : 0));
}

}  // namespace shell

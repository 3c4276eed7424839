/*
 * Wraps the shared GUI context cell in repaint notifiers; each captures the pointer by value,
 * keeping the cell alive.
 */
#include "desktop/ui/main_app.h"

namespace quorvane::ui {

RepaintNotifier request_repaint_notifier(const SharedGuiContext& context) {
    return RepaintNotifier([context] { context->request_repaint(); });
}

RepaintNotifier presence_repaint_notifier_ref(const SharedGuiContext& context) {
    return RepaintNotifier([context] { context->request_repaint(); });
}

}  // namespace quorvane::ui

/*
 * Holds the registered update manager in a shared pointer; update_manager returns its raw pointer,
 * null until set.
 */
#include "shell/update_source.h"

namespace zembrit::ui {
namespace {
std::shared_ptr<UpdateManager> g_manager;
}

UpdateManager* update_manager() { return g_manager.get(); }
void set_update_manager(std::shared_ptr<UpdateManager> manager) { g_manager = std::move(manager); }

}  // namespace zembrit::ui

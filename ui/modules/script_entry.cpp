// The script runtime module's entry: the script worker factory of reactor/script_worker.cpp.

#include "modules/script_module.h"
#include "reactor/script_worker.h"

extern "C" __attribute__((visibility("default"))) const zembrit::modules::ScriptModule* zembrit_script_module() {
  static const zembrit::modules::ScriptModule module{[](zembrit::ops::WorkerLimits limits) {
    return zembrit::reactor::default_worker_factory(limits);
  }};
  return &module;
}

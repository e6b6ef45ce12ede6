#pragma once
// Node's once-per-process arguments and the flags of its set-up, shared by the runtime and the
// build-time tool that makes the transpiler's code cache (core/js/code_cache_tool.cpp): V8 accepts
// a code cache only in a process started with the V8 flags that it was made with.

#include <string>
#include <vector>

#include <node.h>

namespace zembrit::script {

// `extra` (V8 flags such as "--max-old-space-size=64") go last.
inline std::vector<std::string> node_process_args(const std::vector<std::string>& extra = {}) {
  // vm modules carry our loader; the global `crypto` (Web Crypto) is standard in later Nodes and
  // in browsers. The heap limit bounds what one script can take from the host (V8's default is
  // 4 GB here).
  std::vector<std::string> args{"zembrit", "--experimental-vm-modules", "--experimental-global-webcrypto",
                                "--no-warnings", "--max-old-space-size=512",
                                // Script code stopped by the watchdog leaves async contexts on
                                // Node's stack that it would otherwise take as fatal corruption;
                                // the runtime clears the stack when it resumes.
                                "--no-force-async-hooks-checks"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// OpenSSL is left to initialise itself on first use (OpenSSL 3 does, with the system
// configuration): Node's own set-up of it costs ~100 ms at start and would touch the host's
// OpenSSL state.
inline node::ProcessInitializationFlags::Flags node_process_flags() {
  return static_cast<node::ProcessInitializationFlags::Flags>(
      node::ProcessInitializationFlags::kNoStdioInitialization |
      node::ProcessInitializationFlags::kNoDefaultSignalHandling |
      node::ProcessInitializationFlags::kDisableNodeOptionsEnv |
      node::ProcessInitializationFlags::kNoPrintHelpOrVersionOutput |
      node::ProcessInitializationFlags::kNoAdjustResourceLimits |
      node::ProcessInitializationFlags::kNoUseLargePages |
      node::ProcessInitializationFlags::kNoInitOpenSSL);
}

inline node::EnvironmentFlags::Flags node_environment_flags() {
  return static_cast<node::EnvironmentFlags::Flags>(node::EnvironmentFlags::kOwnsProcessState |
                                                    node::EnvironmentFlags::kNoCreateInspector);
}

}  // namespace zembrit::script

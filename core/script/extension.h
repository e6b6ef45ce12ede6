#pragma once
// What an extension gives the runtime: operations (synchronous or asynchronous, registered by
// name) and classic scripts run once at start-up. Only V8's forward declarations come in here;
// operations that work with values include "script/scope.h".

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <v8-forward.h>

#include "base/error.h"

namespace zembrit::script {

class Scope;
class OpArgs;

// How an operation fails: the script sees a thrown Error or TypeError with `message`.
struct OpError {
  enum class Kind { Error, TypeError };
  Kind kind = Kind::Error;
  std::string message;

  static OpError error(std::string text) { return {Kind::Error, std::move(text)}; }
  static OpError type_error(std::string text) { return {Kind::TypeError, std::move(text)}; }
};

template <class T = v8::Local<v8::Value>>
using OpResult = std::expected<T, OpError>;

// Builds a result value on the runtime thread.
using ValueFn = std::function<v8::Local<v8::Value>(Scope&)>;

// Settles the promise of one asynchronous operation call. Copyable; may be used from any thread;
// only the first settlement counts. When the last copy goes away unsettled, the promise is
// rejected with "The operation ended without a result".
class Completion {
 public:
  void resolve(ValueFn make = {}) const;
  void reject(std::string message) const { reject(OpError::error(std::move(message))); }
  void reject(OpError error) const;

  struct State;
  explicit Completion(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// A synchronous operation returns its value (or fails, which throws in the script). An
// asynchronous one returns a promise that `Completion` settles later; failing at the call (for
// an argument that does not convert, say) throws at once instead.
using SyncOp = std::function<OpResult<>(OpArgs&)>;
using AsyncOp = std::function<OpResult<void>(OpArgs&, Completion)>;

struct Op {
  std::string name;
  std::variant<SyncOp, AsyncOp> fn;

  static Op sync(std::string name, SyncOp fn) { return {std::move(name), std::move(fn)}; }
  static Op async(std::string name, AsyncOp fn) { return {std::move(name), std::move(fn)}; }
};

// A classic script of an extension, run once while the runtime starts; it sees the registered
// operations (of every extension) as the object `ops` and cannot be imported by modules.
struct ExtensionScript {
  std::string specifier;  // e.g. "ext:zembrit/src/js/runtime.js"
  std::string source;
};

struct Extension {
  std::string name;
  std::vector<Op> ops;
  std::vector<ExtensionScript> scripts;
};

}  // namespace zembrit::script

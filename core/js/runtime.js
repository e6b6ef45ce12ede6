// The script API object: the global `zembrit`, one function per host operation of the
// extension. Runs once as a classic script while the worker starts; `ops` holds the operations.
"use strict";

const { inspect } = process.getBuiltinModule("util");

// Log messages: a string as it is, any other value as the console would show it.
const text = (message) => (typeof message === "string" ? message : inspect(message));
// Job ids cross as text; null and undefined throw a TypeError here.
const idText = (id) => (typeof id === "string" ? id : id.toString());

const {
  op_tracing_trace,
  op_tracing_debug,
  op_tracing_info,
  op_tracing_warn,
  op_tracing_error,
  op_get_print_options,
  op_set_print_options,
  op_get_document,
  op_set_document,
  op_create_print_job,
  op_find_or_create_by_cloud_job_id,
  op_get_printers,
  op_get_endpoint,
  op_get_oauth_token,
  op_unauthorized,
  op_cloud_print_established,
  op_cloud_print_disconnected,
} = ops;

globalThis.zembrit = {
  greet: (name) => op_tracing_info(name),
  log: (message) => op_tracing_debug(text(message)),
  trace: (message) => op_tracing_trace(text(message)),
  debug: (message) => op_tracing_debug(text(message)),
  info: (message) => op_tracing_info(text(message)),
  warn: (message) => op_tracing_warn(text(message)),
  error: (message) => op_tracing_error(text(message)),
  get_print_options: () => op_get_print_options(),
  set_print_options: (options) => op_set_print_options(options),
  get_document: (id) => op_get_document(idText(id)),
  set_document: (id, document) => op_set_document(idText(id), document),
  create_print_job: (job) => op_create_print_job(job),
  find_or_create_by_cloud_job_id: (id, job) => op_find_or_create_by_cloud_job_id(id, job),
  get_printers: () => op_get_printers(),
  get_endpoint: () => op_get_endpoint(),
  get_oauth_token: () => op_get_oauth_token(),
  unauthorized: () => op_unauthorized(),
  cloud_print_established: () => op_cloud_print_established(),
  cloud_print_disconnected: () => op_cloud_print_disconnected(),
};

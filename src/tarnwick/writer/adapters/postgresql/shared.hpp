// What the two PostgreSQL adapters share: the module's late-bound names, log lines as Python text, the
// connection handling, and the frame every database step runs in (a cursor closed last, whatever happens).
//
// Statements are composed only with the driver's `sql` module: sql.Identifier for every schema, table,
// column and index name, sql.SQL for fixed words; values, LIMIT and OFFSET are always parameters.
#pragma once

#include <utility>

#include "tarnwick/core.hpp"

namespace postgresql {

namespace tw = tarnwick;

extern tw::ModuleGlobals globals;

using tw::join_text;

// Raises DatabaseError(prefix + str(cause)) from `cause`.
[[noreturn]] void raise_database_error(const char* prefix, const py::error_already_set& cause);

// The driver's statement composition: sql.SQL(text), sql.Identifier(name).
py::object sql_text(const char* text);
py::object identifier(py::handle name);
// schema.table of the configured names, each quoted as an identifier.
py::object qualified_table(const py::object& config);
// The identifier for a statement that passes through the driver's "%" formatting (execute_values, execute
// with parameters), where a "%" in the name would be read as a placeholder: rendered by the server's rule
// for a quoted name, its "%" doubled, as sql.SQL. A name without "%" is the plain identifier. Rendering
// needs no connection, so a statement can be composed before one is open.
// Statements run without parameters take identifier(): there a doubled "%" would reach the server.
py::object formatted_identifier(py::handle name);
// schema.table of the configured names the same way.
py::object formatted_table(const py::object& config);

// The longest name the server keeps (NAMEDATALEN - 1), in UTF-8 bytes; it cuts a longer one silently.
constexpr std::size_t kMaxNameBytes = 63;
// Refuses, before any statement, a name that the server would not hold as given: one holding NUL (the
// driver's quoting cuts a name there) or one longer than kMaxNameBytes (the server cuts it there, so two
// names sharing their first 63 bytes would be one column or table). ValueError "NUL character in <what>: "
// or "name longer than 63 bytes in <what> (<n> bytes): ", and the name's repr. Names that are not text
// are left to the driver.
void refuse_unusable_name(py::handle name, const char* what);
// The configured schema and table.
void refuse_unusable_table(const py::object& config);

// Parameters as the driver should send them: a dict, list or tuple as JSON (non-ASCII kept as is), anything
// else unchanged. Made once per call: `Json` and `dumps` are looked up then.
class ValueAdapter {
 public:
  ValueAdapter();
  py::object operator()(py::handle value) const;

 private:
  py::object json_;
  py::object dumps_;
};

// __init__ of both adapters: the driver must be there; keeps `config` as given, holds no connection.
void init_adapter(py::object self, py::object config);

// Pauses the cyclic garbage collector while a batch's rows are built: they are new tuples and JSON
// wrappers that hold no cycles, and with a large batch in memory every collection their creation would
// trigger walks the whole heap. The collector's former state is restored on leaving, errors included.
class CyclicGcPause {
 public:
  CyclicGcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CyclicGcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CyclicGcPause(const CyclicGcPause&) = delete;
  CyclicGcPause& operator=(const CyclicGcPause&) = delete;

 private:
  bool was_enabled_;
};

// _connect: a connection from the configured fields, stored as self._connection.
void connect(py::object self, const char* error_prefix);
// close: closes a held connection once.
void close(py::object self);

// tw::handle_ordinary(body, on_error), then finally(), as try/except/finally runs them: a failure of finally() takes
// the place of one in flight.
template <typename Body, typename OnError, typename Finally>
py::object guarded_then(Body&& body, OnError&& on_error, Finally&& finally) {
  py::object result;
  tw::CleanupChain chain;
  chain.step([&] { result = tw::handle_ordinary(std::forward<Body>(body), std::forward<OnError>(on_error)); });
  chain.step(std::forward<Finally>(finally));
  chain.finish();
  return result;
}

// A step on its own cursor of self._connection: opening it is outside the guard (its failure propagates
// unchanged), body(cursor) inside, and the cursor is closed last in every case.
template <typename Body, typename OnError>
py::object with_cursor(const py::object& self, Body&& body, OnError&& on_error) {
  py::object cursor = self.attr("_connection").attr("cursor")();
  return guarded_then([&] { return body(cursor); }, std::forward<OnError>(on_error), [&] { cursor.attr("close")(); });
}

// The frame of a public operation: body() (which connects first), and on an ordinary failure the error line
// `failure_log` + error and DatabaseError `failure_prefix` + error from it; the connection is closed last.
template <typename Body>
py::object public_operation(const py::object& self, const char* failure_log, const char* failure_prefix, Body&& body) {
  return guarded_then(
      std::forward<Body>(body),
      [&](py::error_already_set& e) -> py::object {
        globals.log("error", failure_log, e.value());
        raise_database_error(failure_prefix, e);
      },
      [&] { self.attr("close")(); });
}

// An on_error that lets the failure go on unchanged.
inline py::object rethrow(py::error_already_set& e) {
  throw e;
}

// Rolls the connection back after a failed step; a failure of the rollback itself propagates. A connection
// that the server already closed (a terminated backend) has nothing left to roll back and is skipped, so
// the step's own error reaches the caller instead of "connection already closed".
void rollback(const py::object& self);

// Rolls the connection back after a failure that is only reported, never raised: a failed rollback
// (a lost connection) leaves the next statement to fail loudly.
void rollback_quietly(const py::object& self);

// The exists-query over information_schema.tables for the configured schema and table.
bool table_exists(const py::object& self, const py::object& cursor);

void register_results_writer(py::module_& m);
void register_cache(py::module_& m);

}  // namespace postgresql

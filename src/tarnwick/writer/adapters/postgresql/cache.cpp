// PostgreSQLCacheAdapter: raw page records in one table (url, raw_json, hash, meta, created_at), cached one
// at a time with an optional duplicate test and read back oldest first, singly or in filtered pages.
#include "shared.hpp"

namespace postgresql {

namespace {

// "idx_" + table + suffix. The server would cut a name past 63 bytes, and the three names of a long table to
// the same one, so such a name becomes the table's head, "_", the first 8 hex digits of the SHA-1 of the
// table name and the suffix: the three stay apart, and so do tables that share the head.
py::object index_name(const py::object& config, const char* suffix) {
  py::str table(config.attr("table"));
  py::str name = join_text({py::str("idx_"), table, py::str(suffix)});
  if (tw::utf8_size(name) > kMaxNameBytes) {
    constexpr std::size_t kDigits = 8;
    py::object digest = py::module_::import("hashlib").attr("sha1")(py::bytes(tw::utf8(table))).attr("hexdigest")();
    const std::size_t room = kMaxNameBytes - 1 - kDigits - std::char_traits<char>::length(suffix);
    name = join_text({tw::utf8_head(table, room), py::str("_"), tw::substring(digest, 0, kDigits), py::str(suffix)});
  }
  return identifier(name);
}

void ensure_cache_schema(py::object self) {
  with_cursor(
      self,
      [&](const py::object& cursor) -> py::object {
        if (!table_exists(self, cursor)) {
          py::object config = self.attr("config");
          // One transaction: the table and its three indexes exist together or not at all.
          cursor.attr("execute")(sql_text("CREATE TABLE {table} (\n"
                                          "    id SERIAL PRIMARY KEY,\n"
                                          "    url TEXT,\n"
                                          "    raw_json TEXT NOT NULL,\n"
                                          "    hash TEXT NOT NULL,\n"
                                          "    meta JSONB,\n"
                                          "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
                                          ");\n"
                                          "CREATE INDEX {hash_index} ON {table} (hash);\n"
                                          "CREATE INDEX {url_index} ON {table} (url) WHERE url IS NOT NULL;\n"
                                          "CREATE INDEX {created_index} ON {table} (created_at);")
                                     .attr("format")(py::arg("table") = qualified_table(config),
                                                     py::arg("hash_index") = index_name(config, "_hash"),
                                                     py::arg("url_index") = index_name(config, "_url"),
                                                     py::arg("created_index") = index_name(config, "_created_at")));
          globals.log("info", "Created raw cache table ", config.attr("schema"), ".", config.attr("table"));
        }
        self.attr("_connection").attr("commit")();
        return py::none();
      },
      [&](py::error_already_set& e) -> py::object {
        rollback(self);
        raise_database_error("Raw cache schema creation failed: ", e);
      });
}

py::object check_existing(py::object self, py::object record_arg, py::object dup_field_arg) {
  py::dict record = tw::require_exact_dict(record_arg, "record");
  py::str dup_field = tw::require_exact_text(dup_field_arg, "dup_field");
  return with_cursor(
      self,
      [&](const py::object& cursor) -> py::object {
        py::object dup_value = record.attr("get")(dup_field);
        if (dup_value.is_none()) return py::none();
        ValueAdapter adapt;
        cursor.attr("execute")(
            sql_text("SELECT id FROM {} WHERE {} = %s LIMIT 1")
                .attr("format")(formatted_table(self.attr("config")), formatted_identifier(dup_field)),
            py::make_tuple(adapt(dup_value)));
        py::object row = cursor.attr("fetchone")();
        if (row.is_none()) return py::none();
        return py::int_(py::tuple(row)[0]);
      },
      [&](py::error_already_set& e) -> py::object {
        globals.log("warning", "Could not check for existing record: ", e.value());
        // The failed query aborted the transaction; the insert that follows needs a clean one.
        rollback_quietly(self);
        return py::none();
      });
}

py::object insert_with_id(py::object self, py::object record_arg) {
  py::dict record = tw::require_exact_dict(record_arg, "record");
  return with_cursor(
      self,
      [&](const py::object& cursor) -> py::object {
        ValueAdapter adapt;
        py::list columns, placeholders, values;
        for (auto item : record) {
          columns.append(formatted_identifier(item.first));
          placeholders.append(globals.get("sql").attr("Placeholder")());
          values.append(adapt(item.second));
        }
        py::object comma = sql_text(", ");
        cursor.attr("execute")(sql_text("INSERT INTO {} ({}) VALUES ({}) RETURNING id")
                                   .attr("format")(formatted_table(self.attr("config")), comma.attr("join")(columns),
                                                   comma.attr("join")(placeholders)),
                               values);
        py::object record_id = py::tuple(cursor.attr("fetchone")())[0];
        self.attr("_connection").attr("commit")();
        return py::int_(record_id);
      },
      [&](py::error_already_set& e) -> py::object {
        rollback(self);
        raise_database_error("Failed to insert record: ", e);
      });
}

py::object cache_single(py::object self, py::object record_arg, py::object drop_dup_arg, py::object drop_dup_on_arg) {
  py::dict record = tw::require_exact_dict(record_arg, "record");
  const bool drop_dup = tw::truth(drop_dup_arg);
  py::str drop_dup_on = tw::require_exact_text(drop_dup_on_arg, "drop_dup_on");
  globals.log("info", "Caching raw data to ", self.attr("config").attr("table"));
  return public_operation(self, "Failed to cache raw data: ", "Raw cache operation failed: ", [&]() -> py::object {
    refuse_unusable_table(self.attr("config"));
    for (auto item : record) refuse_unusable_name(item.first, "column name");
    if (drop_dup) refuse_unusable_name(drop_dup_on, "drop_dup_on field");
    self.attr("_connect")();
    self.attr("_ensure_cache_schema")();
    if (drop_dup) {
      py::object existing_id = self.attr("_check_existing")(record, drop_dup_on);
      if (tw::truth(existing_id)) {
        globals.log("info", "Record already exists with ID: ", existing_id);
        return existing_id;
      }
    }
    py::object record_id = self.attr("_insert_with_id")(record);
    globals.log("info", "Successfully cached record with ID: ", record_id);
    return record_id;
  });
}

// The five columns of a record map, in this order, in both reads.
const char* const kSelectColumns = "SELECT id, raw_json, url, meta, created_at FROM {}";

py::dict row_to_dict(py::object self, py::object row_arg) {
  py::tuple row = tw::require_exact_tuple(row_arg, "row");
  py::dict record;
  const char* const keys[] = {"id", "raw_json", "url", "meta", "created_at"};
  for (std::size_t i = 0; i < 5; ++i) record[keys[i]] = row[i];
  return record;
}

// A read: connect, then body(cursor) on one cursor; failures as the error line `failure_log` and
// DatabaseError `failure_prefix`, the connection closed last.
template <typename Body>
py::object read_operation(const py::object& self, const char* failure_log, const char* failure_prefix, Body&& body) {
  return public_operation(self, failure_log, failure_prefix, [&]() -> py::object {
    refuse_unusable_table(self.attr("config"));
    self.attr("_connect")();
    return with_cursor(self, body, rethrow);
  });
}

py::object get_single(py::object self, py::object status, py::object mark_processing) {
  tw::require_exact_text(status, "status");
  tw::truth(mark_processing);  // accepted for the interface; the reads claim nothing
  globals.log("info", "Retrieving single record from ", self.attr("config").attr("table"));
  return read_operation(
      self, "Failed to retrieve record: ", "Record retrieval failed: ", [&](const py::object& cursor) -> py::object {
        cursor.attr("execute")(sql_text(kSelectColumns)
                                   .attr("format")(qualified_table(self.attr("config")))
                                   .attr("__add__")(sql_text(" ORDER BY id ASC LIMIT 1")));
        py::object row = cursor.attr("fetchone")();
        if (row.is_none()) {
          globals.log("debug", "No records found");
          return py::none();
        }
        py::object record = self.attr("_row_to_dict")(row);
        self.attr("_connection").attr("commit")();
        globals.log("debug", "Retrieved record ID: ", record["id"]);
        return record;
      });
}

// The conditions of the batch filters, in this order whatever the order of the map's keys.
struct FilterCondition {
  const char* key;
  const char* condition;
};
const FilterCondition kFilters[] = {
    {"spider", " AND meta->>'spider' = %s"},       {"batch", " AND meta->>'batch' = %s"},
    {"created_at_start", " AND created_at >= %s"}, {"created_at_end", " AND created_at <= %s"},
    {"url_contains", " AND url LIKE %s"},
};

py::tuple build_query(py::object self, py::object filters_arg, py::object limit_arg, py::object offset_arg) {
  py::object filters = tw::require_exact_dict_or_none(filters_arg, "filters");
  py::int_ limit = tw::truncate_to_int(limit_arg, "limit");
  py::int_ offset = tw::truncate_to_int(offset_arg, "offset");
  // Always run with parameters (LIMIT and OFFSET).
  py::object query =
      sql_text(kSelectColumns).attr("format")(formatted_table(self.attr("config"))) + sql_text(" WHERE 1=1");
  py::list params;
  if (!filters.is_none()) {
    py::dict given = py::reinterpret_borrow<py::dict>(filters);
    for (const FilterCondition& filter : kFilters) {
      if (!given.contains(filter.key)) continue;
      query = query + sql_text(filter.condition);
      py::object value = given[filter.key];
      // Not escaped: "%" and "_" in the value keep their LIKE meaning.
      if (std::string(filter.key) == "url_contains") value = join_text({py::str("%"), value, py::str("%")});
      params.append(value);
    }
  }
  query = query + sql_text(" ORDER BY id ASC LIMIT %s OFFSET %s");
  params.append(limit);
  params.append(offset);
  return py::make_tuple(query, params);
}

py::object get_batch(py::object self, py::object limit_arg, py::object status, py::object filters_arg,
                     py::object mark_processing, py::object offset_arg) {
  py::int_ limit = tw::truncate_to_int(limit_arg, "limit");
  tw::require_exact_text(status, "status");
  py::object filters = tw::require_exact_dict_or_none(filters_arg, "filters");
  tw::truth(mark_processing);  // accepted for the interface; the reads claim nothing
  py::int_ offset = tw::truncate_to_int(offset_arg, "offset");
  globals.log("info", "Retrieving batch from ", self.attr("config").attr("table"));
  return read_operation(
      self, "Failed to retrieve batch: ", "Batch retrieval failed: ", [&](const py::object& cursor) -> py::object {
        py::tuple built = self.attr("_build_query")(filters, limit, offset);
        cursor.attr("execute")(built[0], built[1]);
        py::list records;
        for (py::handle row : cursor.attr("fetchall")()) records.append(self.attr("_row_to_dict")(row));
        self.attr("_connection").attr("commit")();
        globals.log("debug", "Retrieved ", records.size(), " records");
        return std::move(records);
      });
}

}  // namespace

void register_cache(py::module_& m) {
  tw::ClassBuilder(m, "PostgreSQLCacheAdapter", py::make_tuple(m.attr("CacheAdapter")),
                   "Raw page records in one PostgreSQL table, cached one at a time and read back oldest first.\n\n"
                   "Each public call opens its own connection and closes it at the end; the first cache_single\n"
                   "creates the table and its indexes. Reads never lock, claim or remove rows.")
      .def_init(&init_adapter, py::arg("config"))
      .def(
          "_connect", [](py::object self) { connect(std::move(self), "Failed to connect: "); },
          "Open the connection from the configured fields.")
      .def("close", &close, "Close the held connection, if any.")
      .def("_ensure_cache_schema", &ensure_cache_schema, "Create the cache table and its indexes when missing.")
      .def("cache_single", &cache_single, py::arg("record"), py::arg("drop_dup") = true,
           py::arg("drop_dup_on") = "hash",
           "Store `record` as one row; the new row's id, or the id of a stored row with the same `drop_dup_on`.")
      .def("_check_existing", &check_existing, py::arg("record"), py::arg("dup_field"))
      .def("_insert_with_id", &insert_with_id, py::arg("record"))
      .def("get_single", &get_single, py::arg("status") = "pending", py::arg("mark_processing") = true,
           "The oldest cached record, or None.")
      .def("get_batch", &get_batch, py::arg("limit") = 10, py::arg("status") = "pending",
           py::arg("filters") = py::none(), py::arg("mark_processing") = true, py::arg("offset") = 0,
           "One page of records in ascending id, narrowed by `filters` (spider, batch, created_at_start,\n"
           "created_at_end, url_contains).")
      .def("_build_query", &build_query, py::arg("filters"), py::arg("limit"), py::arg("offset"))
      .def("_row_to_dict", &row_to_dict, py::arg("row"))
      .finish();
}

}  // namespace postgresql

#include "storage/models/tables.h"

#include "storage/models/entities.h"

namespace hx::storage {

std::string_view type_word(ColumnType type) {
  switch (type) {
    case ColumnType::Text: return "text";
    case ColumnType::Int32:
    case ColumnType::Int64: return "integer";
    case ColumnType::Double: return "double";
  }
  return "text";
}

std::vector<std::string> TableDef::primary_key() const {
  std::vector<std::string> key;
  for (const auto& c : columns) {
    if (c.primary_key) key.push_back(c.name);
  }
  return key;
}

std::vector<IndexDef> TableDef::indexes() const {
  std::vector<IndexDef> out;
  for (const auto& c : columns) {
    if (c.indexed) out.push_back(IndexDef{"idx-" + name + "-" + c.name, {c.name}, false});
  }
  out.insert(out.end(), extra_indexes.begin(), extra_indexes.end());
  return out;
}

namespace {

ColumnDef text(std::string_view name) { return ColumnDef{.name = std::string(name)}; }
ColumnDef opt_text(std::string_view name) { return ColumnDef{.name = std::string(name), .nullable = true}; }
ColumnDef key(std::string_view name) { return ColumnDef{.name = std::string(name), .primary_key = true}; }
ColumnDef indexed(ColumnDef c) {
  c.indexed = true;
  return c;
}
ColumnDef typed(std::string_view name, ColumnType type, bool nullable = false) {
  return ColumnDef{.name = std::string(name), .type = type, .nullable = nullable};
}

std::vector<TableDef> build_registry() {
  std::vector<TableDef> r;

  TableDef exports{.name = std::string(kTrovelExportsTable)};
  exports.columns = {key("id"),
                     indexed(text("project_id")),
                     typed("clip_index", ColumnType::Int32),
                     text("format_id"),
                     text("file_name"),
                     text("relative_path"),
                     typed("width", ColumnType::Int32),
                     typed("height", ColumnType::Int32),
                     typed("file_size", ColumnType::Int64),
                     typed("clip_start_sec", ColumnType::Double, true),
                     typed("clip_end_sec", ColumnType::Double, true),
                     text("exported_at"),
                     text("transcript_plain"),
                     text("transcript_timestamped"),
                     text("social_title"),
                     text("social_short_description"),
                     text("social_description"),
                     text("social_description_timestamped"),
                     text("social_hashtags"),
                     opt_text("render_signature"),
                     text("created_at"),
                     text("updated_at")};
  r.push_back(std::move(exports));

  TableDef publishes{.name = std::string(kTrovelExportPublishesTable)};
  publishes.columns = {key("id"),          indexed(text("export_id")), text("platform"),
                       text("status"),     opt_text("job_id"),         opt_text("external_id"),
                       opt_text("watch_url"), opt_text("error_message"), opt_text("published_at"),
                       text("created_at"), text("updated_at")};
  r.push_back(std::move(publishes));

  TableDef owners{.name = std::string(kTrovelOwnersTable)};
  owners.columns = {key("id"), text("name"), opt_text("avatar_url"), text("notes"), text("created_at"),
                    text("updated_at")};
  r.push_back(std::move(owners));

  TableDef channels{.name = std::string(kTrovelOwnerChannelsTable)};
  channels.columns = {key("id"),          indexed(text("owner_id")), text("platform"), text("external_id"),
                      text("display_name"), text("created_at"),        text("updated_at")};
  channels.extra_indexes = {IndexDef{std::string(kOwnerPlatformIndex), {"owner_id", "platform"}, true}};
  r.push_back(std::move(channels));

  TableDef projects{.name = std::string(kLocalProjectsTable)};
  ColumnDef project_type = indexed(text("project_type"));
  project_type.default_text = std::string(kTrovelProjectType);
  projects.columns = {key("id"),
                      indexed(text("owner_id")),
                      text("name"),
                      opt_text("description"),
                      project_type,
                      text("payload_json"),
                      indexed(text("created_at")),
                      indexed(text("updated_at")),
                      indexed(opt_text("trovel_owner_id"))};
  r.push_back(std::move(projects));

  TableDef records{.name = std::string(kLocalRecordsTable)};
  records.columns = {key("namespace"), key("record_key"), indexed(opt_text("project_id")), text("payload_json"),
                     text("updated_at")};
  records.foreign_keys = {ForeignKeyDef{{"project_id"}, std::string(kLocalProjectsTable), {"id"}, "CASCADE",
                                        "CASCADE"}};
  r.push_back(std::move(records));

  TableDef migrations{.name = std::string(kSchemaMigrationsTable)};
  ColumnDef version = typed("version", ColumnType::Int32);
  version.primary_key = true;
  version.auto_increment = true;
  migrations.columns = {version, text("applied_at")};
  r.push_back(std::move(migrations));

  return r;
}

std::string joined_idents(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quote_ident(names[i]);
  }
  return out;
}

}  // namespace

const std::vector<TableDef>& table_registry() {
  static const std::vector<TableDef> registry = build_registry();
  return registry;
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string column_definition(const ColumnDef& c) {
  std::string out = quote_ident(c.name);
  out += ' ';
  out += type_word(c.type);
  if (!c.nullable) out += " NOT NULL";
  if (c.default_text) out += " DEFAULT " + quote_text(*c.default_text);
  // The key word goes on the column only for a single-column key; the caller
  // knows the table, so a composite key is marked by the table (see below).
  return out;
}

namespace {
std::string column_definition_in(const TableDef& t, const ColumnDef& c) {
  std::string out = column_definition(c);
  if (c.primary_key && t.primary_key().size() == 1) out += " PRIMARY KEY";
  if (c.auto_increment) out += " AUTOINCREMENT";
  if (c.unique) out += " UNIQUE";
  return out;
}
}  // namespace

std::string create_table_sql(const TableDef& t) {
  std::string out = "CREATE TABLE " + quote_ident(t.name) + " ( ";
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (i) out += ", ";
    out += column_definition_in(t, t.columns[i]);
  }
  const auto key = t.primary_key();
  if (key.size() > 1) {
    out += ", CONSTRAINT " + quote_ident("pk-" + t.name) + " PRIMARY KEY (" + joined_idents(key) + ")";
  }
  for (const auto& fk : t.foreign_keys) {
    out += ", FOREIGN KEY (" + joined_idents(fk.from) + ") REFERENCES " + quote_ident(fk.table) + " (" +
           joined_idents(fk.to) + ") ON DELETE " + fk.on_delete + " ON UPDATE " + fk.on_update;
  }
  out += " )";
  return out;
}

std::string create_index_sql(const TableDef& t, const IndexDef& index) {
  return std::string(index.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ") +
         quote_ident(index.name) + " ON " + quote_ident(t.name) + " (" + joined_idents(index.columns) + ")";
}

std::string add_column_sql(const TableDef& t, const ColumnDef& c) {
  return "ALTER TABLE " + quote_ident(t.name) + " ADD COLUMN " + column_definition_in(t, c);
}

std::string drop_index_sql(std::string_view index_name) { return "DROP INDEX " + quote_ident(index_name); }

}  // namespace hx::storage

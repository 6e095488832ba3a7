#pragma once
// The numbered migrations. Each is a unit without state; its statements run
// one after another without an enclosing transaction, and every one of them
// changes nothing where its object already exists.

#include <cstdint>

#include "storage/migrator/runner.h"

namespace hx::storage {

// Version 1: the composite indexes of projects and records.
struct M001Initial final : SchemaMigration {
  std::int32_t version() const override { return 1; }
  Status up(const Database& db) const override;
};

// Version 2: moves every project to the workspace owner.
struct M002SharedWorkspace final : SchemaMigration {
  std::int32_t version() const override { return 2; }
  Status up(const Database& db) const override;
};

// Version 3: the export table and the import of legacy export lists (see m003_trovel_exports.h).
struct M003TrovelExports final : SchemaMigration {
  std::int32_t version() const override { return 3; }
  Status up(const Database& db) const override;
};

// Version 4: the publish table and its index.
struct M004TrovelExportPublishes final : SchemaMigration {
  std::int32_t version() const override { return 4; }
  Status up(const Database& db) const override;
};

// Version 5: the import of legacy export manifests (see m005_trovel_exports_manifest_sync.h).
struct M005TrovelExportsManifestSync final : SchemaMigration {
  std::int32_t version() const override { return 5; }
  Status up(const Database& db) const override;
};

// Version 8: the statements of version 4 again, for files where they were lost.
struct M008RepairTrovelExportPublishes final : SchemaMigration {
  std::int32_t version() const override { return 8; }
  Status up(const Database& db) const override;
};

// Version 9: the owner and channel tables and the channel indexes.
struct M009TrovelOwners final : SchemaMigration {
  std::int32_t version() const override { return 9; }
  Status up(const Database& db) const override;
};

// Version 10: the render signature column (after a probe) and its index.
struct M010TrovelExportRenderSignature final : SchemaMigration {
  std::int32_t version() const override { return 10; }
  Status up(const Database& db) const override;
};

// The workspace owner id that version 2 moves every project under.
inline constexpr std::string_view kSharedWorkspaceOwnerId = "halvex-local-workspace-v1";

// The table texts of versions 4/8 and 9 (also used by tests that build older files).
extern const char* const kCreateExportPublishesSql;
extern const char* const kCreateOwnersSql;
extern const char* const kCreateOwnerChannelsSql;

}  // namespace hx::storage

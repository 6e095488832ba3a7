#pragma once
// Every table's row model, column list, row reader and JSON form.

#include "storage/models/local_project.h"
#include "storage/models/schema_migration.h"
#include "storage/models/trovel_export.h"
#include "storage/models/trovel_export_publish.h"
#include "storage/models/trovel_owner.h"
